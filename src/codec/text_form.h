// How a line list holds text in a buffer, and the one switch from a form
// known at run time to the code written for each layout of units.
#pragma once

#include <cstddef>
#include <type_traits>

namespace codec {

// How text is held in a line list's buffer: one or two bytes per unit.
enum class Form { utf8, latin1, utf16le, utf16be };

// Units of `form` are this many bytes wide.
constexpr std::size_t unit_size(Form form) {
    return form == Form::utf16le || form == Form::utf16be ? 2 : 1;
}

// A form as a compile-time constant.
template <Form F>
using FormConstant = std::integral_constant<Form, F>;

// Calls f(FormConstant<F>{}) for the layout of `form`'s units: UTF-16 in
// either byte order, or bytes (UTF-8 and single-byte text share their line
// code, since a UTF-8 sequence never holds a CR or LF byte).
template <class Function>
decltype(auto) with_units(Form form, Function&& f) {
    switch (form) {
    case Form::utf16le: return f(FormConstant<Form::utf16le>{});
    case Form::utf16be: return f(FormConstant<Form::utf16be>{});
    case Form::utf8:
    case Form::latin1: break;
    }
    return f(FormConstant<Form::latin1>{});
}

}  // namespace codec
