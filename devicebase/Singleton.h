#pragma once

// Process-wide object created while its library is loaded and never destroyed.
//
// The static `_instance` is deliberately not defined in this header: a definition here would be
// instantiated again in every plug-in that includes it, and since the build hides symbols each
// plug-in would get a private copy (a second application model, a second sequence counter).
// The one library that owns T defines the member, instantiates Singleton<T> explicitly and
// declares that instantiation `extern template` with ZAV_EXPORT in T's header, so every other
// module refers to the owner's single copy.
template <class T>
class Singleton
{
public:
    virtual ~Singleton() = default;
    // Copying a singleton base copies nothing: the instance is not a value.
    Singleton(const Singleton &) {}
    Singleton &operator=(const Singleton &) { return *this; }

    static T &instance() { return *_instance; }
    static T *instancePtr() { return _instance; }

protected:
    Singleton() = default;

    static T *_instance;
};
