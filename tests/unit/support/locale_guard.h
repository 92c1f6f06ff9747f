// Sets the process-wide message locale for one test and restores it afterwards.
#pragma once

#include <string>
#include <string_view>

#include "messages/runtime.h"

namespace korvel::test {

class LocaleGuard {
public:
    explicit LocaleGuard(std::string_view locale)
        : saved_(korvel::messages::current_locale()) {
        korvel::messages::set_current_locale(locale);
    }
    ~LocaleGuard() { korvel::messages::set_current_locale(saved_); }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    std::string saved_;
};

}  // namespace korvel::test
