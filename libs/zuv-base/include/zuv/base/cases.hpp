#pragma once
// The accessors shared by the libraries' error types, each of which holds one of its cases in a variant
// member `case_`: the case itself, whether it is a given one, and a pointer to it when it is.
//
//   class Error : public zuv_base::Cases<Error> {
//       friend class zuv_base::Cases<Error>;
//       …
//       std::variant<…> case_;
//   };

#include <variant>

namespace zuv_base {

template <class Error>
class Cases {
  public:
    [[nodiscard]] const auto& value() const noexcept { return self().case_; }
    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(self().case_);
    }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&self().case_);
    }

    // No state of its own: an error type's defaulted comparison compares its cases.
    friend bool operator==(const Cases&, const Cases&) = default;

  private:
    [[nodiscard]] const Error& self() const noexcept { return static_cast<const Error&>(*this); }
};

}  // namespace zuv_base
