// The Windows code page: the ANSI code page of the system, through the
// system's conversions (best fit and its default character for what it
// lacks); and the anchor comparison of the user's locale, which folds
// letters beyond ASCII too.
#include "platform/code_page.h"

#include "platform/per_system.h"
#include "platform/windows/win32.h"

#include <climits>

namespace platform {

namespace {

AnsiKind g_ansi_kind = AnsiKind::converter;
UINT g_acp = CP_ACP;

}  // namespace

void win32::take_code_page() {
    g_acp = ::GetACP();
    g_ansi_kind = g_acp == CP_UTF8 ? AnsiKind::utf8 : AnsiKind::converter;
}

UINT win32::ansi_code_page() { return g_acp; }

std::string win32::to_code_page(UINT code_page, std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return narrow(text);
    std::string out(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(code_page, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
    return out;
}

AnsiKind ansi_kind() { return g_ansi_kind; }

bool ansi_decode(std::string_view bytes, std::u16string& text) {
    if (bytes.empty()) return true;
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int size = static_cast<int>(bytes.size());
    const int needed = ::MultiByteToWideChar(g_acp, 0, bytes.data(), size, nullptr, 0);
    if (needed <= 0) return false;
    const std::size_t start = text.size();
    text.resize(start + static_cast<std::size_t>(needed));
    const int done = ::MultiByteToWideChar(g_acp, 0, bytes.data(), size,
                                           reinterpret_cast<wchar_t*>(text.data() + start), needed);
    if (done <= 0) return false;
    text.resize(start + static_cast<std::size_t>(done));
    return true;
}

void ansi_encode(std::u16string_view text, std::string& bytes) {
    bytes +=
        win32::to_code_page(g_acp, {reinterpret_cast<const wchar_t*>(text.data()), text.size()});
}

bool per_system::same_length_text_ignoring_case(std::u16string_view a, std::u16string_view b) {
    // Called for strings of one length only (code_page.cpp), since the
    // locale's comparison ignores some characters and would take strings of
    // two lengths for equal.
    if (a.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE,
                            reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                            reinterpret_cast<const wchar_t*>(b.data()),
                            static_cast<int>(b.size())) == CSTR_EQUAL;
}

// The locale's comparison folds letters beyond ASCII onto ASCII ones (the
// Kelvin sign onto K) and ignores some characters.
bool beyond_ascii_never_equals_ascii() { return false; }

}  // namespace platform
