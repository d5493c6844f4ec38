/* Export marker of the base library's C interface. */
#ifndef BASEKIT_API_H
#define BASEKIT_API_H
#define BASEKIT_API __attribute__((visibility("default")))
#endif
