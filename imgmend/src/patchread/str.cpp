// The Str family: text in a caller's buffer or in an owned, growable allocation.
#include "ovp_str.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The length is the offset of the first NUL within capacity, or capacity itself when the buffer
// holds no NUL; a record without text or without capacity has length 0.
uint32_t length_of(const Str *s) {
    if (!s || !s->text || !s->capacity)
        return 0;
    const void *end = std::memchr(s->text, 0, s->capacity);
    return end ? (uint32_t)(static_cast<const char *>(end) - s->text) : s->capacity;
}

// Makes room for need bytes (terminator included). A caller's buffer is never grown.
bool reserve(Str *s, uint64_t need) {
    // A large enough existing buffer is kept. Otherwise only an owned buffer is reallocated, and a
    // record with no text gets a new one. A caller's buffer makes this return false, as does a
    // need above UINT32_MAX.
    if (need <= s->capacity && s->text)
        return true;
    if (need > UINT32_MAX)
        return false;
    if (s->text && !s->owned)
        return false;
    char *p = static_cast<char *>(std::realloc(s->owned ? s->text : nullptr, (size_t)need));
    if (!p)
        return false;
    // A new allocation starts as an empty string, so length_of sees length 0.
    if (!s->text || !s->owned)
        p[0] = 0;
    s->text = p;
    s->capacity = (uint32_t)need;
    s->owned = 1;
    return true;
}

// Copies src when it points into the record's own text, which reserve() may move.
struct SafeSource {
    // ptr is src itself, or the copy when src lay inside the record's buffer. It is nullptr when
    // that copy could not be made, which callers treat as failure for n > 0.
    const char *ptr;
    char *copy = nullptr;
    SafeSource(const Str *s, const char *src, uint32_t n) : ptr(src) {
        if (src && s->text && src >= s->text && src < s->text + s->capacity && n) {
            copy = static_cast<char *>(std::malloc(n));
            if (copy)
                std::memcpy(copy, src, n);
            ptr = copy;
        }
    }
    ~SafeSource() { std::free(copy); }
    SafeSource(const SafeSource &) = delete;
    SafeSource &operator=(const SafeSource &) = delete;
};

int lower(char c) { return std::tolower((unsigned char)c); }

// strstr that ignores case; returns the index or -1.
int find(const char *hay, const char *needle, bool icase, bool last) {
    // An empty haystack gives -1. An empty needle matches at every index, so for "abc" the first
    // search gives 0 and the last gives 3.
    size_t hl = std::strlen(hay), nl = std::strlen(needle);
    if (!hl || nl > hl)
        return -1;
    int found = -1;
    for (size_t i = 0; i + nl <= hl; ++i) {
        size_t j = 0;
        while (j < nl && (icase ? lower(hay[i + j]) == lower(needle[j]) : hay[i + j] == needle[j]))
            ++j;
        if (j == nl) {
            found = (int)i;
            if (!last)
                break;
        }
    }
    return found;
}

// A null Str sorts before any t, a null t sorts after any Str, and two nulls are equal. When
// limited is set, at most n characters are compared, and n of 0 counts as equal. Comparison stops
// at the Str's NUL, where the difference is nonzero unless t ends there too.
int compare_i(const Str *s, const char *t, bool limited, uint32_t n) {
    const char *a = s ? s->text : nullptr;
    if (!a && !t)
        return 0;
    if (!t)
        return 1;
    if (!a)
        return -1;
    if (limited && n == 0)
        return 0;
    for (uint32_t i = 0;; ++i) {
        if (limited && i == n)
            return 0;
        int d = lower(a[i]) - lower(t[i]);
        if (d || !a[i])
            return d;
    }
}

}  // namespace

extern "C" {

// A null buffer is allowed only with capacity 0. The buffer's contents are not touched, so the
// length is set by whatever NUL it already holds. heap 0 keeps strDelete from freeing the record.
int strConstruct(Str *str, char *buffer, uint32_t capacity) {
    if (!str || (!buffer && capacity))
        return 0;
    str->text = buffer;
    str->capacity = capacity;
    str->heap = 0;
    str->owned = 0;
    return 1;
}

Str *strNewValue(const char *text) {
    // calloc leaves text null and capacity 0; heap 1 lets strDelete free the record.
    Str *s = static_cast<Str *>(std::calloc(1, sizeof(Str)));
    if (!s)
        return nullptr;
    s->heap = 1;
    if (text && !strSet(s, text)) {
        strDelete(s);
        return nullptr;
    }
    return s;
}

Str *strNew(void) { return strNewValue(nullptr); }

// Only owned text is freed; a caller's buffer is just detached. heap is left alone, so a cleared
// record can be reused.
int strClear(Str *str) {
    if (!str)
        return 0;
    if (str->owned)
        std::free(str->text);
    str->text = nullptr;
    str->capacity = 0;
    str->owned = 0;
    return 1;
}

int strDelete(Str *str) {
    if (!str)
        return 0;
    strClear(str);
    if (str->heap)
        std::free(str);
    return 1;
}

const char *strGetValueOrNull(const Str *str) { return str ? str->text : nullptr; }
// Never returns null: a record without text or without capacity reads as "".
const char *strGet(const Str *str) { return str && str->text && str->capacity ? str->text : ""; }
int strHasValue(const Str *str) { return str && str->text ? 1 : 0; }
uint32_t strGetLength(const Str *str) { return length_of(str); }

// An index at or past the length gives 0.
char strGetCharAt(const Str *str, uint32_t index) { return index < length_of(str) ? str->text[index] : 0; }

// n at or past the length gives the whole string: "abcdef" with n 2 gives "ef", and with n 9 gives
// all of it.
const char *strGetRightMost(const Str *str, uint32_t n) {
    uint32_t len = length_of(str);
    return n >= len ? strGet(str) : str->text + (len - n);
}

// Skips n characters; as in strGetRightMost, n at or past the length gives the whole string, not
// an empty one.
const char *strGetShifted(const Str *str, uint32_t n) {
    uint32_t len = length_of(str);
    return n >= len ? strGet(str) : str->text + n;
}

// A null t gives -1; a record without text is searched as "", which also gives -1.
int strGetIndexOf(const Str *str, const char *t) { return t ? find(strGet(str), t, false, false) : -1; }
int strGetIndexOf_i(const Str *str, const char *t) { return t ? find(strGet(str), t, true, false) : -1; }
int strGetLastIndexOf(const Str *str, const char *t) { return t ? find(strGet(str), t, false, true) : -1; }
int strGetLastIndexOf_i(const Str *str, const char *t) { return t ? find(strGet(str), t, true, true) : -1; }

int strGetIndexOfChar(const Str *str, char c) {
    uint32_t len = length_of(str);
    for (uint32_t i = 0; i < len; ++i)
        if (str->text[i] == c)
            return (int)i;
    return -1;
}

int strGetLastIndexOfChar(const Str *str, char c) {
    for (uint32_t i = length_of(str); i-- > 0;)
        if (str->text[i] == c)
            return (int)i;
    return -1;
}

// A null Str and a null t both compare as "".
int strCompare(const Str *str, const char *t) { return std::strcmp(strGet(str), t ? t : ""); }
int strCompare_n(const Str *str, const char *t, uint32_t n) { return std::strncmp(strGet(str), t ? t : "", n); }
int strCompare_i(const Str *str, const char *t) { return compare_i(str, t, false, 0); }
int strCompare_ni(const Str *str, const char *t, uint32_t n) { return compare_i(str, t, true, n); }

// An empty t matches any record.
int strStartsWith(const Str *str, const char *t) {
    return t && std::strncmp(strGet(str), t, std::strlen(t)) == 0 ? 1 : 0;
}

// Unlike strStartsWith, a record without text never matches, even for an empty t.
int strStartsWith_i(const Str *str, const char *t) {
    return t && compare_i(str, t, true, (uint32_t)std::strlen(t)) == 0 && str && str->text ? 1 : 0;
}

int strEndsWith(const Str *str, const char *t) {
    if (!t)
        return 0;
    uint32_t len = length_of(str);
    size_t tl = std::strlen(t);
    return tl <= len && std::strcmp(str ? str->text + (len - tl) : "", t) == 0 ? 1 : 0;
}

int strEndsWith_i(const Str *str, const char *t) {
    if (!t)
        return 0;
    uint32_t len = length_of(str);
    size_t tl = std::strlen(t);
    if (tl > len)
        return 0;
    for (size_t i = 0; i < tl; ++i)
        if (lower(str->text[len - tl + i]) != lower(t[i]))
            return 0;
    return 1;
}

// A null src is allowed only with n of 0. src is copied aside first when it lies in the record's
// buffer, because reserve may move that buffer. A caller's buffer too small for n + 1 bytes gives
// nullptr and keeps its text.
char *strSet_n(Str *str, const char *src, uint32_t n) {
    if (!str || (!src && n))
        return nullptr;
    SafeSource from(str, src, n);
    if (n && !from.ptr)
        return nullptr;
    if (!reserve(str, (uint64_t)n + 1))
        return nullptr;
    if (n)
        std::memmove(str->text, from.ptr, n);
    str->text[n] = 0;
    return str->text;
}

char *strSet(Str *str, const char *s) { return s ? strSet_n(str, s, (uint32_t)std::strlen(s)) : nullptr; }
char *strSetChar(Str *str, char c) { return strSet_n(str, &c, 1); }

char *strSetLength(Str *str, uint32_t n) {
    if (!str || !str->text || n >= str->capacity)
        return nullptr;
    str->text[n] = 0;
    return str->text;
}

// Replaces characters only within the current length; an index past it gives nullptr.
char *strSetCharAt(Str *str, uint32_t index, char c) {
    if (index >= length_of(str))
        return nullptr;
    str->text[index] = c;
    return str->text;
}

// index may equal the length, which appends. The tail is moved right before the new bytes are
// copied in: "abc" with "XY" at 1 moves "bc" to index 3 and gives "aXYbc".
char *strInsert_n(Str *str, uint32_t index, const char *src, uint32_t n) {
    if (!str || (!src && n))
        return nullptr;
    uint32_t len = length_of(str);
    if (index > len)
        return nullptr;
    SafeSource from(str, src, n);
    if (n && !from.ptr)
        return nullptr;
    if (!reserve(str, (uint64_t)len + n + 1))
        return nullptr;
    std::memmove(str->text + index + n, str->text + index, len - index);
    if (n)
        std::memcpy(str->text + index, from.ptr, n);
    str->text[len + n] = 0;
    return str->text;
}

char *strAppend_n(Str *str, const char *src, uint32_t n) { return strInsert_n(str, length_of(str), src, n); }
char *strAppend(Str *str, const char *s) { return s ? strAppend_n(str, s, (uint32_t)std::strlen(s)) : nullptr; }
char *strAppendChar(Str *str, char c) { return strAppend_n(str, &c, 1); }

char *strAppendUint32(Str *str, uint32_t v) {
    // Room for the ten digits of 4294967295 plus the terminator.
    char digits[11];
    int n = std::snprintf(digits, sizeof digits, "%u", v);
    return strAppend_n(str, digits, (uint32_t)n);
}

char *strInsert(Str *str, uint32_t index, const char *s) {
    return s ? strInsert_n(str, index, s, (uint32_t)std::strlen(s)) : nullptr;
}
char *strInsertChar(Str *str, uint32_t index, char c) { return strInsert_n(str, index, &c, 1); }

// Drops the first n characters by moving the rest down together with its terminator. When the text
// fills the whole buffer there is no terminator to move, so one is written at len - n. n equal to
// the length empties the text; n above it gives nullptr.
char *strShift(Str *str, uint32_t n) {
    uint32_t len = length_of(str);
    if (!str || !str->text || n > len)
        return nullptr;
    std::memmove(str->text, str->text + n, len - n + (len < str->capacity ? 1 : 0));
    if (len == str->capacity)
        str->text[len - n] = 0;
    return str->text;
}

const char *strUpper(Str *str) {
    uint32_t len = length_of(str);
    for (uint32_t i = 0; i < len; ++i)
        str->text[i] = (char)std::toupper((unsigned char)str->text[i]);
    return strGet(str);
}

const char *strLower(Str *str) {
    uint32_t len = length_of(str);
    for (uint32_t i = 0; i < len; ++i)
        str->text[i] = (char)std::tolower((unsigned char)str->text[i]);
    return strGet(str);
}

char *strTrimLeft(Str *str) {
    if (!str || !str->text)
        return nullptr;
    uint32_t len = length_of(str), i = 0;
    // Bytes 1 to 32 count as blank, which covers space, tab and line breaks.
    while (i < len && (unsigned char)str->text[i] >= 1 && (unsigned char)str->text[i] <= 32)
        ++i;
    return i ? strShift(str, i) : str->text;
}

char *strTrimRight(Str *str) {
    if (!str || !str->text)
        return nullptr;
    uint32_t len = length_of(str);
    // Bytes up to 32 are trimmed; the terminator is written only when it falls inside capacity.
    while (len && (unsigned char)str->text[len - 1] <= 32)
        --len;
    if (len < str->capacity)
        str->text[len] = 0;
    return str->text;
}

// Trims the right side first, then the left; a null result from the right side stops both.
char *strTrim(Str *str) { return strTrimRight(str) ? strTrimLeft(str) : nullptr; }

const char *strReverse(Str *str) {
    uint32_t len = length_of(str);
    for (uint32_t i = 0; i < len / 2; ++i) {
        char c = str->text[i];
        str->text[i] = str->text[len - 1 - i];
        str->text[len - 1 - i] = c;
    }
    return strGet(str);
}

// vsnprintf consumes the va_list, so the length is measured on a copy and args stays usable for
// the real write.
char *strFormat_v(Str *str, const char *format, va_list args) {
    if (!str || !format)
        return nullptr;
    va_list probe;
    va_copy(probe, args);
    int need = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (need < 0)
        return nullptr;
    if (str->text && !str->owned) {
        // A caller's buffer: written in place, or left alone when the text would not fit.
        if ((uint64_t)need + 1 > str->capacity)
            return nullptr;
        std::vsnprintf(str->text, str->capacity, format, args);
        return str->text;
    }
    // Owned or empty records get a new buffer of exactly the needed size. The old text is freed
    // only after formatting succeeds, so a failed allocation keeps it.
    char *p = static_cast<char *>(std::malloc((size_t)need + 1));
    if (!p)
        return nullptr;
    std::vsnprintf(p, (size_t)need + 1, format, args);
    strClear(str);
    str->text = p;
    str->capacity = (uint32_t)need + 1;
    str->owned = 1;
    return p;
}

char *strFormat(Str *str, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *r = strFormat_v(str, format, args);
    va_end(args);
    return r;
}

// A null format makes strFormat_v fail, so the new record is deleted and nullptr is returned.
Str *strNewFormat_v(const char *format, va_list args) {
    Str *s = strNew();
    if (s && !strFormat_v(s, format, args)) {
        strDelete(s);
        return nullptr;
    }
    return s;
}

Str *strNewFormat(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Str *s = strNewFormat_v(format, args);
    va_end(args);
    return s;
}

char *strAppendFormat_v(Str *str, const char *format, va_list args) {
    if (!str || !format)
        return nullptr;
    // Formatting into a separate record first lets an argument point at str's own text, which the
    // append may move or overwrite.
    Str tmp{};
    if (!strFormat_v(&tmp, format, args))
        return nullptr;
    char *r = strAppend_n(str, tmp.text, strGetLength(&tmp));
    strClear(&tmp);
    return r;
}

char *strAppendFormat(Str *str, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *r = strAppendFormat_v(str, format, args);
    va_end(args);
    return r;
}

}  // extern "C"
