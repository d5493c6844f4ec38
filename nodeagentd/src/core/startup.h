// Start-up of the daemon's modules, in one explicit order (no reliance on the order of static
// initialisation). Runs before the command line is read, on the main thread.
#ifndef NODEAGENTD_STARTUP_H
#define NODEAGENTD_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

// Runs every module initialiser once, in order; later calls do nothing.
void nodeagent_core_init(void);

// Start-up steps of the folders above core, which implement them (the tree store: extension modules).
// Loads the extension modules (tree/extensions.cpp).
void load_extensions(void);
// Unloads them again at exit.
void release_extensions(void);

#ifdef __cplusplus
}
#endif

#endif
