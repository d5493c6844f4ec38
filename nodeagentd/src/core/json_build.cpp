/*
 * Builds json-c objects and arrays from variadic lists that end at a NULL item, where each item
 * string chooses the type of the argument or arguments after it, and reads typed values back by
 * JSON pointer or member name. Object items may put '@' (leave the member out when the value is
 * absent), '*' (value given through a pointer) and '&' (name given as an extra argument) before
 * the type letter, while array items accept only '@'. A 'V' item splices a NULL-terminated list of
 * item and value words through add_list. The get functions hand out borrowed pointers; the copy
 * functions store new references or duplicates in slots the caller owns.
 */
#include "core/json_build.h"

#include <stdlib.h>
#include <string.h>

#include "core/alloc.h"

namespace {

// Adds a value (or a null) under name to obj, or appends it to an array when obj is an array.
void put(json_object *target, const char *name, json_object *value) {
    // json-c's array and object adds both take over the reference held by the caller for value,
    // and a NULL value becomes a JSON null member or element.
    if (json_object_is_type(target, json_type_array))
        json_object_array_add(target, value);
    else
        json_object_object_add(target, name, value);
}

// Type letters may be written in either case; the value that follows is the same.
char type_letter(char c) {
    // Only a-z change, so 's' reads as 'S' while the digit '6' and the other characters stay as
    // they are.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Nested list: pairs of words (item, value) until a NULL item.
void add_list(json_object *target, void *const *words) {
    // Values are pointers to the number for 6, D and I, and the value itself for J and S; B reads
    // the pointer word as an integer flag, so a NULL word gives false rather than null. A NULL
    // word for any other letter gives a null member, and when target is an array the names are
    // ignored and values are appended.
    if (!words)
        return;
    for (size_t i = 0; words[i]; i += 2) {
        const char *item = static_cast<const char *>(words[i]);
        const char *name = item + 1;
        void *v = words[i + 1];
        switch (type_letter(item[0])) {
        case '6': put(target, name, v ? json_object_new_int64(*static_cast<int64_t *>(v)) : nullptr); break;
        case 'D': put(target, name, v ? json_object_new_double(*static_cast<double *>(v)) : nullptr); break;
        case 'I': put(target, name, v ? json_object_new_int(*static_cast<int *>(v)) : nullptr); break;
        case 'B': put(target, name, json_object_new_boolean(static_cast<int>(reinterpret_cast<intptr_t>(v)) != 0)); break;
        case 'J': put(target, name, static_cast<json_object *>(v)); break;
        case 'S': put(target, name, v ? json_object_new_string(static_cast<const char *>(v)) : nullptr); break;
        // A nested list adds to the same target, so its members are flattened into it rather than
        // forming a sub-object.
        case 'V': add_list(target, static_cast<void *const *>(v)); break;
        default:
            // Unknown letter: a null member, and only the item word is consumed.
            put(target, name, nullptr);
            // Together with the loop's += 2 this advances by one word, so the word after an
            // unknown item is read as the next item.
            i -= 1;
            break;
        }
    }
}

}  // namespace

extern "C" {

// A NULL obj starts a new object; otherwise members are added to obj and the same pointer is
// returned.
json_object *v_make_json_obj(json_object *obj, va_list args) {
    if (!obj)
        obj = json_object_new_object();
    for (;;) {
        const char *item = va_arg(args, const char *);
        if (!item)
            break;
        bool optional = false, by_pointer = false;
        const char *name = nullptr;
        // Prefix characters may come in any order and may repeat; each '&' reads one name
        // argument, so "&&S" reads two names and keeps the last.
        for (;; ++item) {
            if (*item == '@')
                optional = true;
            else if (*item == '*')
                by_pointer = true;
            else if (*item == '&')
                name = va_arg(args, const char *);
            else
                break;
        }
        const char letter = *item;
        // Without '&' the name is the text after the letter; an empty item has no letter, so its
        // name is the empty text itself rather than a pointer past its terminator.
        if (!name)
            name = letter ? item + 1 : item;
        // '@' also switches numbers to pointers, because an optional number can only be shown as
        // absent by a NULL pointer: "@Iport" takes an int *, and NULL leaves the member out.
        const bool number_pointer = by_pointer || optional;
        json_object *value = nullptr;
        bool have = false;
        switch (type_letter(letter)) {
        case '6':
            if (number_pointer) {
                auto *p = va_arg(args, int64_t *);
                if ((have = p != nullptr))
                    value = json_object_new_int64(*p);
            } else {
                value = json_object_new_int64(va_arg(args, int64_t));
                have = true;
            }
            break;
        case 'B':
            if (number_pointer) {
                auto *p = va_arg(args, int *);
                if ((have = p != nullptr))
                    value = json_object_new_boolean(*p != 0);
            } else {
                value = json_object_new_boolean(va_arg(args, int) != 0);
                have = true;
            }
            break;
        case 'D':
            if (number_pointer) {
                auto *p = va_arg(args, double *);
                if ((have = p != nullptr))
                    value = json_object_new_double(*p);
            } else {
                value = json_object_new_double(va_arg(args, double));
                have = true;
            }
            break;
        case 'I':
            if (number_pointer) {
                auto *p = va_arg(args, int *);
                if ((have = p != nullptr))
                    value = json_object_new_int(*p);
            } else {
                value = json_object_new_int(va_arg(args, int));
                have = true;
            }
            break;
        // Only '*' changes how the argument is read; the object is added without taking a new
        // reference, so the caller's reference passes to obj.
        case 'J': {
            json_object *j;
            if (by_pointer) {
                auto *p = va_arg(args, json_object **);
                j = p ? *p : nullptr;
            } else {
                j = va_arg(args, json_object *);
            }
            value = j;
            have = j != nullptr;  // json-c's null is NULL
            break;
        }
        case 'S': {
            const char *s;
            if (by_pointer) {
                auto *p = va_arg(args, const char **);
                s = p ? *p : nullptr;
            } else {
                s = va_arg(args, const char *);
            }
            if ((have = s != nullptr))
                value = json_object_new_string(s);
            break;
        }
        // Like 'S', but the argument is a heap text that is freed here once it has been copied; a
        // NULL text reads as absent.
        case 'X': {
            char *s;
            if (by_pointer) {
                auto *p = va_arg(args, char **);
                s = p ? *p : nullptr;
            } else {
                s = va_arg(args, char *);
            }
            if ((have = s != nullptr)) {
                value = json_object_new_string(s);
                free(s);
            }
            break;
        }
        // continue skips the null-member step below, because the list items have added their own
        // members.
        case 'V':
            add_list(obj, va_arg(args, void *const *));
            continue;
        // An unknown letter consumes no argument and leads to a null member under the text after
        // the letter, unless '@' is set.
        default: break;
        }
        // A missing value still adds the key with a JSON null, and '@' leaves it out instead:
        // ("Sa", NULL, "@Sb", NULL, NULL) gives {"a":null}. A failed json-c constructor is handled
        // the same way.
        if (!have || !value) {
            if (!optional)
                json_object_object_add(obj, name, nullptr);
            continue;
        }
        json_object_object_add(obj, name, value);
    }
    return obj;
}

json_object *make_json_obj(json_object *obj, ...) {
    va_list args;
    va_start(args, obj);
    obj = v_make_json_obj(obj, args);
    va_end(args);
    return obj;
}

// Numbers are taken only by value here; '*' and '&' are not recognised and are read as an unknown
// letter.
json_object *v_make_json_arr(json_object *arr, va_list args) {
    if (!arr)
        arr = json_object_new_array();
    for (;;) {
        const char *item = va_arg(args, const char *);
        if (!item)
            break;
        bool optional = false;
        while (*item == '@') {
            optional = true;
            ++item;
        }
        json_object *value = nullptr;
        bool have = true;
        switch (type_letter(*item)) {
        case '6': value = json_object_new_int64(va_arg(args, int64_t)); break;
        case 'B': value = json_object_new_boolean(va_arg(args, int) != 0); break;
        case 'D': value = json_object_new_double(va_arg(args, double)); break;
        case 'I': value = json_object_new_int(va_arg(args, int)); break;
        case 'J': value = va_arg(args, json_object *); have = value != nullptr; break;
        case 'S': {
            const char *s = va_arg(args, const char *);
            have = s != nullptr;
            value = s ? json_object_new_string(s) : nullptr;
            break;
        }
        case 'X': {
            char *s = va_arg(args, char *);
            have = s != nullptr;
            value = s ? json_object_new_string(s) : nullptr;
            free(s);
            break;
        }
        case 'V': add_list(arr, va_arg(args, void *const *)); continue;
        // Appends each element of an array argument with a new reference, then releases the
        // argument, so the caller's reference to it is consumed whatever its type.
        case 'A': {
            json_object *src = va_arg(args, json_object *);
            if (json_object_is_type(src, json_type_array)) {
                size_t n = json_object_array_length(src);
                for (size_t i = 0; i < n; ++i)
                    json_object_array_add(arr, json_object_get(json_object_array_get_idx(src, i)));
            }
            json_object_put(src);
            continue;
        }
        // No argument is read for an unknown letter.
        default: have = false; break;
        }
        // Without '@', a missing value appends NULL, which json-c holds as a null element.
        if ((!have || !value) && optional)
            continue;
        json_object_array_add(arr, value);
    }
    return arr;
}

json_object *make_json_arr(json_object *arr, ...) {
    va_list args;
    va_start(args, arr);
    arr = v_make_json_arr(arr, args);
    va_end(args);
    return arr;
}

// type is a json_type value from 0 to 6 and must match exactly, and with out NULL only the check
// is made. Booleans are written as int, integers as int64_t, and objects, arrays and strings as
// borrowed pointers that live only as long as value.
int json_get_var(json_object *value, int type, void *out) {
    if (!value || type < 0 || type > 6 || json_object_get_type(value) != static_cast<json_type>(type))
        return 1;
    if (!out)
        return 0;
    switch (type) {
    case json_type_boolean: *static_cast<int *>(out) = json_object_get_boolean(value) ? 1 : 0; break;
    case json_type_double: *static_cast<double *>(out) = json_object_get_double(value); break;
    case json_type_int: *static_cast<int64_t *>(out) = json_object_get_int64(value); break;
    case json_type_object:
    case json_type_array: *static_cast<json_object **>(out) = value; break;
    case json_type_string: *static_cast<const char **>(out) = json_object_get_string(value); break;
    default: break;
    }
    return 0;
}

// The slot must hold NULL or a value the caller owns, because its old reference or text is
// released before the new one is stored. Numbers and booleans fall through to json_get_var.
int json_copy_var(json_object *value, int type, void *out) {
    if (!value || type < 0 || type > 6 || json_object_get_type(value) != static_cast<json_type>(type))
        return 1;
    if (!out)
        return 0;
    if (type == json_type_object || type == json_type_array) {
        auto *slot = static_cast<json_object **>(out);
        json_object_put(*slot);
        *slot = json_object_get(value);
        return 0;
    }
    if (type == json_type_string) {
        auto *slot = static_cast<char **>(out);
        free(*slot);
        *slot = f_strdup(json_object_get_string(value));
        return 0;
    }
    return json_get_var(value, type, out);
}

// A JSON null at the pointer never succeeds, because json-c stores it as NULL and json_get_var
// refuses NULL. *found is borrowed and written only on success.
int json_get_path(json_object *value, const char *pointer, int type, void *out, json_object **found) {
    json_object *res = nullptr;
    if (!value || !pointer || json_pointer_get(value, pointer, &res) != 0)
        return 1;
    if (json_object_get_type(res) != static_cast<json_type>(type))
        return 1;
    if (json_get_var(res, type, out) != 0)
        return 1;
    if (found)
        *found = res;
    return 0;
}

// *found receives a new reference after releasing the one it held, so it must start NULL or owned;
// the explicit !res makes a JSON null fail before any slot is touched.
int json_copy_path(json_object *value, const char *pointer, int type, void *out, json_object **found) {
    json_object *res = nullptr;
    if (!value || !pointer || json_pointer_get(value, pointer, &res) != 0 || !res)
        return 1;
    if (json_copy_var(res, type, out) != 0)
        return 1;
    if (found) {
        json_object_put(*found);
        *found = json_object_get(res);
    }
    return 0;
}

// 0 stands both for a stored 0 and for a value that is missing or not an integer.
int64_t json_get_path_int64(json_object *value, const char *pointer) {
    int64_t v = 0;
    return json_get_path(value, pointer, json_type_int, &v, nullptr) == 0 ? v : 0;
}

// Gives three results so that false can be told apart from absence: 0 when missing or not a
// boolean, 1 for true, 2 for false.
int json_get_path_bool(json_object *value, const char *pointer) {
    int v = 0;
    if (json_get_path(value, pointer, json_type_boolean, &v, nullptr) != 0)
        return 0;
    return v ? 1 : 2;
}

// The result is borrowed from value; NULL means the value is missing or of another type.
json_object *json_get_path_json(json_object *value, const char *pointer, int type) {
    json_object *found = nullptr;
    return json_get_path(value, pointer, type, nullptr, &found) == 0 ? found : nullptr;
}

const char *json_get_path_str(json_object *value, const char *pointer) {
    const char *s = nullptr;
    return json_get_path(value, pointer, json_type_string, &s, nullptr) == 0 ? s : nullptr;
}

// Returns 1 for a JSON null, and also when value or pointer is NULL or the pointer does not
// resolve; 0 only for a present value that is not null.
int json_path_is_null(json_object *value, const char *pointer) {
    json_object *res = nullptr;
    if (!value || !pointer || json_pointer_get(value, pointer, &res) != 0)
        return 1;
    return res == nullptr;
}

// A member that is present but null also gives NULL, since json-c stores it as NULL.
json_object *json_get_property(json_object *obj, const char *name) {
    json_object *member = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, name, &member))
        return nullptr;
    return member;
}

const char *json_whole_text(json_object *value) {
    if (!json_object_is_type(value, json_type_string))
        return nullptr;
    const char *text = json_object_get_string(value);
    const int length = json_object_get_string_len(value);
    return length >= 0 && memchr(text, '\0', static_cast<size_t>(length)) == nullptr ? text : nullptr;
}

json_object *json_get_typed_property(json_object *obj, const char *name, int type) {
    json_object *member = json_get_property(obj, name);
    return member && json_object_get_type(member) == static_cast<json_type>(type) ? member : nullptr;
}

// On failure *found is cleared, and for the pointer-typed outputs (object, array and string,
// json_type 4 to 6) *out is set to NULL; number and boolean outputs keep their earlier value.
int json_get_var_property(json_object *obj, const char *name, int type, void *out, json_object **found) {
    json_object *member = json_get_typed_property(obj, name, type);
    if (member && json_get_var(member, type, out) == 0) {
        if (found)
            *found = member;
        return 0;
    }
    if (found)
        *found = nullptr;
    if (out && type >= json_type_object && type <= json_type_string)
        *static_cast<void **>(out) = nullptr;
    return 1;
}

// Shallow merge: each member of source is added to target with a new reference, replacing any
// member under the same key, so nested objects are shared rather than merged. A NULL or non-object
// source leaves target as it is, newly created when it was NULL.
json_object *json_object_merge(json_object *target, json_object *source) {
    if (!target)
        target = json_object_new_object();
    if (!source || !json_object_is_type(source, json_type_object))
        return target;
    json_object_object_foreach(source, key, val) json_object_object_add(target, key, json_object_get(val));
    return target;
}

}  // extern "C"
