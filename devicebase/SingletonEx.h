#pragma once
#include <type_traits>

class QObject;

// Base of process-wide objects that register themselves when constructed (the service's managers,
// each plug-in's plug-in object): whoever constructs the object makes it the instance, and code
// that needs it before anyone did gets one made with no Qt parent. Used on the main thread only.
//
// The pointer is per module: the library that defines T is the one that asks for it. A T shared
// across libraries needs its owner to export one explicit instantiation, as Singleton does.
template <class T>
class SingletonEx
{
public:
    virtual ~SingletonEx()
    {
        // The owner may destroy the object (tests, a plug-in unloaded); forget it rather than
        // hand out a dangling pointer. A later construction may already have replaced it.
        if (s_registered == this)
            s_registered = nullptr;
    }

    static T *instance()
    {
        if (!s_registered) {
            if constexpr (std::is_constructible_v<T, QObject *>)
                new T(static_cast<QObject *>(nullptr));
            else
                new T();
        }
        // The base pointer is turned into T only here, once T is fully constructed.
        return static_cast<T *>(s_registered);
    }

protected:
    SingletonEx() { s_registered = this; }
    SingletonEx(const SingletonEx &) = delete;
    SingletonEx &operator=(const SingletonEx &) = delete;

private:
    static inline SingletonEx *s_registered = nullptr;
};
