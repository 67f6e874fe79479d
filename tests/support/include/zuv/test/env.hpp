#pragma once
// An environment variable set or removed for one scope of a test.

#include <optional>
#include <string>

namespace zuv_test {

// Sets (or, with no value, removes) an environment variable for the lifetime of the value, then puts the
// old value back. Use only while no other thread reads the environment.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace zuv_test
