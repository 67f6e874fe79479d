#pragma once
// A visitor made of lambdas, one per case of a `std::variant`:
//
//     std::visit(zuv_base::Overload{[](const A& a) { ... }, [](const B& b) { ... }}, value);

namespace zuv_base {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace zuv_base
