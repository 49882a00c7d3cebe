#pragma once

// Environment variables set (or removed) for a scope: the program under test
// and its child processes see them, and the old values come back when the
// object goes, so one test's settings never leak into the next.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelmorvant::testing {

class ScopedEnv {
public:
    // A value of std::nullopt removes the variable for the scope.
    using Setting = std::pair<std::string, std::optional<std::string>>;

    ScopedEnv(std::initializer_list<Setting> settings) {
        for (const Setting& s : settings) set(s.first, s.second);
    }
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnv() {
        // Backwards, so a name given twice gets its first old value back.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Changes one more variable; it too is restored at the end of the scope.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::vector<Setting> saved_;
};

}  // namespace zelmorvant::testing
