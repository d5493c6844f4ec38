// Building JSON values from format items, and typed extraction by member name or JSON pointer.
//
// make_json_obj(obj|NULL, item, value..., NULL): an item is modifiers, a type letter, the member name.
//   Modifiers: '@' optional (NULL leaves the member out; for 6 B D I the value is then a pointer),
//              '*' by pointer, '&' the member name is the next argument.
//   Letters:   '6' int64_t, 'B' int as boolean, 'D' double, 'I' int, 'J' json_object (taken over),
//              'S' text (copied), 'X' malloc'ed text (taken over and freed), 'V' nested list
//              (void *words[]: item, value pairs up to a NULL item; 6 D I by pointer, B J S direct).
//   Any other letter adds a null member and takes no value.
// make_json_arr(arr|NULL, item, value, ..., NULL): '@' and the letters above (values direct), plus
//   'A' a json array whose elements are appended (the array is released).
// Both return the object or array (new when NULL was given). JSON values belong to one thread.
#ifndef NODEAGENTD_JSON_BUILD_H
#define NODEAGENTD_JSON_BUILD_H

#include <stdarg.h>
#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

struct json_object *make_json_obj(struct json_object *obj, ...);
struct json_object *v_make_json_obj(struct json_object *obj, va_list args);
struct json_object *make_json_arr(struct json_object *arr, ...);
struct json_object *v_make_json_arr(struct json_object *arr, va_list args);

// Type numbers are json-c's json_type (0 null ... 6 string). Out-variables: int for boolean,
// double, int64_t, json_object * for object and array, const char * / char * for string.
// 0 for success, 1 for failure; the getters never log.
int json_get_var(struct json_object *value, int type, void *out);
int json_copy_var(struct json_object *value, int type, void *out);
int json_get_path(struct json_object *value, const char *pointer, int type, void *out, struct json_object **found);
int json_copy_path(struct json_object *value, const char *pointer, int type, void *out, struct json_object **found);
int64_t json_get_path_int64(struct json_object *value, const char *pointer);
// 0 missing or not a boolean, 1 true, 2 false.
int json_get_path_bool(struct json_object *value, const char *pointer);
struct json_object *json_get_path_json(struct json_object *value, const char *pointer, int type);
const char *json_get_path_str(struct json_object *value, const char *pointer);
int json_path_is_null(struct json_object *value, const char *pointer);
struct json_object *json_get_property(struct json_object *obj, const char *name);
struct json_object *json_get_typed_property(struct json_object *obj, const char *name, int type);
int json_get_var_property(struct json_object *obj, const char *name, int type, void *out, struct json_object **found);
// The text of a JSON string as C code may use it; NULL when value is no string or its text holds a
// NUL ("\u0000"): every C string function would read such a text cut short there, as another text
// than the one sent. Borrowed from value.
const char *json_whole_text(struct json_object *value);
// Adds every member of source to target (new references); NULL target: a new object.
struct json_object *json_object_merge(struct json_object *target, struct json_object *source);

#ifdef __cplusplus
}
#endif

#endif
