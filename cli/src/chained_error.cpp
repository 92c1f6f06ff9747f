/*
 * Builds the chain's text: context puts each outer text in front, and fmt joins all texts,
 * outermost first, with ": ".
 */
#include "cli/src/chained_error.h"

#include <cstddef>

namespace korvel::cli {

ChainedError ChainedError::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

std::string ChainedError::fmt() const {
    std::string text;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i > 0) text += ": ";
        text += chain_[i];
    }
    return text;
}

}  // namespace korvel::cli
