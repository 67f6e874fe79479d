#pragma once
// Owners for what GLib hands out with a reference or an allocation: a GObject, a GVariant, a GError, a
// g_malloc'd string. Each frees what it holds once, when it goes out of scope.

#include <glib-object.h>

#include <memory>
#include <string>

namespace zuv_desktop::shell {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
// An owned reference on a GObject (a WebKitWebContext, a GFile, a GInputStream, …).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller owns (a `_new` function's result, or one it took with g_object_ref).
template <class T>
[[nodiscard]] GObjectPtr<T> own(T* object) noexcept {
    return GObjectPtr<T>(object);
}

struct GVariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFreeDeleter {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
// A string GLib allocated for the caller.
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// A GError out-parameter: pass `error.out()`, then test it or read its text.
class GErrorSlot {
  public:
    GErrorSlot() = default;
    ~GErrorSlot() { g_clear_error(&error_); }
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;

    [[nodiscard]] GError** out() noexcept { return &error_; }
    [[nodiscard]] explicit operator bool() const noexcept { return error_ != nullptr; }
    // The error's message, or `fallback` when there is none.
    [[nodiscard]] std::string text(const char* fallback = "unknown error") const {
        return error_ != nullptr && error_->message != nullptr ? error_->message : fallback;
    }

  private:
    GError* error_ = nullptr;
};

}  // namespace zuv_desktop::shell
