#pragma once
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>

// One object held under its base type and, beside it, under each of the listed kinds it was made
// as (the other kinds stay empty). Whoever makes the object hands it over as the type it made, so
// a part that works with one kind asks for that kind (As) and nothing ever casts to find out.
//
// The kinds need only be declared where a holder is kept or asked; they are complete wherever an
// object is handed over, since the made type derives from them.
template <class Base, class... Kinds>
class ZAVTyped
{
public:
    ZAVTyped() = default;
    ZAVTyped(std::nullptr_t) {}
    template <class Made>
    ZAVTyped(std::shared_ptr<Made> made) : any_(made)
    {
        (Take<Kinds>(made), ...);
    }

    const std::shared_ptr<Base> &Any() const { return any_; }
    // The object when it was made as Kind (or as a type derived from it); empty otherwise.
    template <class Kind>
    const std::shared_ptr<Kind> &As() const
    {
        return std::get<std::shared_ptr<Kind>>(kinds_);
    }
    explicit operator bool() const { return any_ != nullptr; }

private:
    template <class Kind, class Made>
    void Take(const std::shared_ptr<Made> &made)
    {
        if constexpr (std::is_base_of<Kind, Made>::value)
            std::get<std::shared_ptr<Kind>>(kinds_) = made;
    }

    std::shared_ptr<Base> any_;
    std::tuple<std::shared_ptr<Kinds>...> kinds_;
};
