// An error's own text together with what was being done when it happened: a chain of texts,
// outermost first, shown joined by ": " ("\"foo=1@x\": No such file or directory (os error 2)").
#pragma once

#include <string>
#include <vector>

namespace korvel::cli {

class ChainedError {
public:
    /// The error itself, with no context yet.
    explicit ChainedError(std::string message) : chain_{std::move(message)} {}

    /// The same error seen one step further out: `outer` comes first in the text.
    ChainedError context(std::string outer) &&;

    /// Every text of the chain, outermost first; the last is the error's own.
    const std::vector<std::string>& chain() const { return chain_; }

    /// The chain joined by ": ".
    std::string fmt() const;

private:
    std::vector<std::string> chain_;
};

}  // namespace korvel::cli
