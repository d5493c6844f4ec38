/*
 * Turns printf-style formats and their arguments into log text while cutting and escaping each
 * narrow %s argument. format_log_message walks the format itself and rebuilds each conversion as a
 * spec of its own. It formats that spec through append with the one matching argument, so widths,
 * flags and numbers come out as printf makes them. Only the text of a string argument first goes
 * through log_text, which escapes control bytes and stops at log_text_bytes. Formats with numbered
 * arguments, and any conversion the walk does not know, are handed to vsnprintf as they stand.
 */
#include "core/log_text.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace {

// A 256-byte stack buffer is tried first; a longer result is formatted again straight into the
// string, which needs the va_copy because the first pass used up args. Example: a 300-byte result
// grows out by 301 bytes, is written, then trimmed of the byte that held the NUL.
void append_v(std::string &out, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[256];
    const int n = vsnprintf(small, sizeof small, format, args);
    // A formatting error appends nothing.
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// One conversion with its single value; the conversion text carries no '*' any more.
__attribute__((format(printf, 2, 3))) void append(std::string &out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_v(out, format, args);
    va_end(args);
}

// True when a conversion has digits followed by '$' right after its '%', as in "%2$s"; the walk
// below reads arguments strictly in order, so such formats go to vsnprintf whole.
bool positional(const char *format) {
    for (const char *p = strchr(format, '%'); p; p = strchr(p, '%')) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '$')
            return true;
    }
    return false;
}

// mod_texts in format_log_message is indexed by these values, so the two must stay in the same
// order.
enum class size_mod { none, hh, h, l, ll, j, z, t, L };

}  // namespace

// Each unit is appended whole: a control byte as its escape, any other byte together with its
// continuation bytes. When the next unit would pass log_text_bytes, the text so far is returned
// with an ellipsis and the byte count, e.g. a 5000-byte text ends in "… (5000 bytes)". The suffix
// itself goes past the limit.
std::string log_text(const char *text, size_t length) {
    std::string out;
    out.reserve(length < log_text_bytes ? length : log_text_bytes);
    char escape[5];
    for (size_t i = 0; i < length;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char *unit = text + i;
        size_t bytes = 1, next = i + 1;
        if (c < 0x20 || c == 0x7f) {
            // A control character shown as it is could end the line or start one that reads as the
            // daemon's own: it is written as an escape.
            unit = escape;
            // Tab, newline and return take two-character escapes; any other control byte, and DEL,
            // take four, e.g. 0x1b becomes "\x1b".
            bytes = c == '\n' || c == '\r' || c == '\t' ? 2u : 4u;
            if (bytes == 2)
                snprintf(escape, sizeof escape, "\\%c", c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
            else
                snprintf(escape, sizeof escape, "\\x%02x", c);
        } else {
            // A character is kept whole: its lead byte with the continuation bytes that follow it.
            while (next < length && (static_cast<unsigned char>(text[next]) & 0xc0) == 0x80)
                ++next;
            bytes = next - i;
        }
        if (out.size() + bytes > log_text_bytes)
            return out + "\u2026 (" + std::to_string(length) + " bytes)";
        out.append(unit, bytes);
        i = next;
    }
    return out;
}

// The conversions are walked one by one, each formatted by snprintf with its own value, so that the
// results are printf's own; only the texts are cut before they are formatted.
std::string format_log_message(const char *format, va_list args) {
    std::string out;
    if (positional(format)) {
        append_v(out, format, args);
        return out;
    }
    // Kept so that %m prints the caller's errno and not one left by the formatting calls in
    // between.
    const int saved_errno = errno;
    const char *p = format;
    while (*p) {
        const char *pct = strchr(p, '%');
        if (!pct) {
            out.append(p);
            break;
        }
        out.append(p, static_cast<size_t>(pct - p));
        const char *s = pct + 1;
        if (*s == '%') {
            out += '%';
            p = s + 1;
            continue;
        }
        std::string spec = "%";
        // The flag characters are copied as written; the 'I' flag is among them.
        while (*s && strchr("-+ #0'I", *s))
            spec += *s++;
        if (*s == '*') {
            // A negative width is the '-' flag with its absolute value, as the text "%-5d" shows it.
            spec += std::to_string(va_arg(args, int));
            ++s;
        } else {
            while (*s >= '0' && *s <= '9')
                spec += *s++;
        }
        bool has_precision = false;
        int precision = 0;
        // Literal precision digits stop adding once the value reaches 100000000, so int cannot
        // overflow.
        if (*s == '.') {
            ++s;
            if (*s == '*') {
                precision = va_arg(args, int);
                ++s;
                has_precision = precision >= 0;  // a negative precision counts as none
            } else {
                has_precision = true;
                for (; *s >= '0' && *s <= '9'; ++s)
                    if (precision < 100000000)
                        precision = precision * 10 + (*s - '0');
            }
        }
        // The spec without its precision: for %s the precision is applied by strnlen before
        // escaping, so it must not cut the escaped text a second time.
        std::string flags_width = spec;
        if (has_precision)
            spec += "." + std::to_string(precision);
        size_mod mod = size_mod::none;
        if (s[0] == 'h' && s[1] == 'h') {
            mod = size_mod::hh;
            s += 2;
        } else if (s[0] == 'l' && s[1] == 'l') {
            mod = size_mod::ll;
            s += 2;
        } else if (*s == 'h' || *s == 'l' || *s == 'j' || *s == 'z' || *s == 't' || *s == 'L' || *s == 'q') {
            static const char mods[] = "hljztLq";
            static const size_mod kinds[] = {size_mod::h, size_mod::l, size_mod::j, size_mod::z,
                                             size_mod::t, size_mod::L, size_mod::ll};
            // The position in mods picks the kind; 'q' maps to ll.
            mod = kinds[strchr(mods, *s) - mods];
            ++s;
        }
        const char conversion = *s;
        static const char *const mod_texts[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
        // A 'q' in the format is written back as "ll".
        spec += mod_texts[static_cast<int>(mod)];
        spec += conversion;
        switch (conversion) {
        case 'd':
        case 'i':
            switch (mod) {
            case size_mod::l: append(out, spec.c_str(), va_arg(args, long)); break;
            case size_mod::ll: append(out, spec.c_str(), va_arg(args, long long)); break;
            case size_mod::j: append(out, spec.c_str(), va_arg(args, intmax_t)); break;
            case size_mod::z: append(out, spec.c_str(), va_arg(args, ssize_t)); break;
            case size_mod::t: append(out, spec.c_str(), va_arg(args, ptrdiff_t)); break;
            default: append(out, spec.c_str(), va_arg(args, int)); break;  // hh and h are promoted
            }
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (mod) {
            case size_mod::l: append(out, spec.c_str(), va_arg(args, unsigned long)); break;
            case size_mod::ll: append(out, spec.c_str(), va_arg(args, unsigned long long)); break;
            case size_mod::j: append(out, spec.c_str(), va_arg(args, uintmax_t)); break;
            case size_mod::z: append(out, spec.c_str(), va_arg(args, size_t)); break;
            case size_mod::t: append(out, spec.c_str(), va_arg(args, ptrdiff_t)); break;
            default: append(out, spec.c_str(), va_arg(args, unsigned)); break;
            }
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (mod == size_mod::L)
                append(out, spec.c_str(), va_arg(args, long double));
            else
                append(out, spec.c_str(), va_arg(args, double));
            break;
        case 'c':
            if (mod == size_mod::l)
                append(out, spec.c_str(), static_cast<wint_t>(va_arg(args, wint_t)));
            else
                append(out, spec.c_str(), va_arg(args, int));
            break;
        case 'p':
            append(out, spec.c_str(), va_arg(args, void *));
            break;
        case 'm':
            // Restored just before %m, since earlier appends may have changed errno.
            errno = saved_errno;
            append(out, spec.c_str(), 0);  // the 0 is not read: %m takes errno
            break;
        case 's':
            if (mod == size_mod::l) {
                append(out, spec.c_str(), va_arg(args, wchar_t *));
            } else if (const char *text = va_arg(args, const char *)) {
                // The precision limits the bytes read before escaping: "%.3s" with "abcdef" reads
                // "abc", and a text without a NUL is read no further than the precision.
                const size_t length = has_precision ? strnlen(text, static_cast<size_t>(precision)) : strlen(text);
                append(out, (flags_width + "s").c_str(), log_text(text, length).c_str());
            } else {
                append(out, spec.c_str(), static_cast<const char *>(nullptr));
            }
            break;
        default:
            // Not known here (%n, a conversion of another C library, a lone '%' at the end): the rest
            // as printf makes it.
            append_v(out, pct, args);
            return out;
        }
        // Continues after the conversion letter.
        p = s + 1;
    }
    return out;
}
