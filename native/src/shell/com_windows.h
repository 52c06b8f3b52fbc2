#pragma once

// COM helpers for the system web view: an owning pointer and the handler objects that its
// asynchronous calls and events report to. MinGW-w64 has no WRL, and its interface declarations
// carry no __uuidof, so interface ids are passed in explicitly. Windows builds only.

#include <windows.h>
// After windows.h, which it needs.
#include <unknwn.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "shell/messages.h"

namespace vexlora::shell::detail::windows {

// Holds one reference to a COM object and releases it when it goes out of scope.
template <typename Interface>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : object_(other.object_) {
        if (object_ != nullptr) {
            object_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already owns, as a factory or an out-parameter hands it.
    [[nodiscard]] static ComPtr adopt(Interface* object) {
        ComPtr pointer;
        pointer.object_ = object;
        return pointer;
    }
    // Takes a reference of its own to an object someone else keeps (a callback's argument).
    [[nodiscard]] static ComPtr share(Interface* object) {
        if (object != nullptr) {
            object->AddRef();
        }
        return adopt(object);
    }

    void reset() {
        if (Interface* object = std::exchange(object_, nullptr)) {
            object->Release();
        }
    }
    // The slot for an out-parameter that hands over a reference; what was held is released.
    [[nodiscard]] Interface** put() {
        reset();
        return &object_;
    }
    // The same object under another of its interfaces, or an empty pointer when it has none.
    template <typename Other>
    [[nodiscard]] ComPtr<Other> query(const IID& interface_id) const {
        ComPtr<Other> other;
        if (object_ != nullptr) {
            static_cast<void>(
                object_->QueryInterface(interface_id, reinterpret_cast<void**>(other.put())));
        }
        return other;
    }

    [[nodiscard]] Interface* get() const { return object_; }
    Interface* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    Interface* object_ = nullptr;
};

namespace com_detail {

// Writes the cause of an exception that a handler let out to standard error.
inline void report_escaped(const char* what) {
    std::fputs(messages::kHandlerFailed, stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

template <typename Interface, const IID& kInterfaceId, typename Function,
          typename Method = decltype(&Interface::Invoke)>
class Handler;

// A handler interface is IUnknown plus one Invoke method; the arguments are taken from the
// interface's own declaration of Invoke.
template <typename Interface, const IID& kInterfaceId, typename Function, typename Owner,
          typename... Arguments>
class Handler<Interface, kInterfaceId, Function, HRESULT (Owner::*)(Arguments...)> final
    : public Interface {
  public:
    explicit Handler(Function function) : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID interface_id, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(interface_id, IID_IUnknown) || IsEqualIID(interface_id, kInterfaceId)) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // No C++ exception may unwind into the runtime's frames, which know nothing of them.
    HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
        try {
            return function_(arguments...);
        } catch (const std::exception& error) {
            report_escaped(error.what());
        } catch (...) {
            report_escaped("");
        }
        return E_UNEXPECTED;
    }

  private:
    // The caller of make_handler holds the first reference.
    std::atomic<ULONG> references_{1};
    Function function_;
};

}  // namespace com_detail

// A COM object implementing the handler interface `Interface` (whose id is `kInterfaceId`, one of
// WebView2.h's IID_ICoreWebView2... constants) by calling `function` with Invoke's arguments;
// `function` returns Invoke's HRESULT. The object lives as long as someone holds a reference.
template <typename Interface, const IID& kInterfaceId, typename Function>
[[nodiscard]] ComPtr<Interface> make_handler(Function function) {
    return ComPtr<Interface>::adopt(
        new com_detail::Handler<Interface, kInterfaceId, Function>(std::move(function)));
}

}  // namespace vexlora::shell::detail::windows
