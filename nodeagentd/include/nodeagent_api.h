/* Export marker of the daemon's interface for extension modules and the client library. */
#ifndef NODEAGENT_API_H
#define NODEAGENT_API_H

#define NODEAGENT_API __attribute__((visibility("default")))

#endif
