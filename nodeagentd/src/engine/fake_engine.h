// Control of the recording stand-in for the update campaign engine: every call is recorded by name,
// in order, for tests that check what the core asked of the engine.
#ifndef NODEAGENTD_FAKE_ENGINE_H
#define NODEAGENTD_FAKE_ENGINE_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned fake_engine_call_count(void);
// The i-th recorded call's name (borrowed until the next reset), NULL beyond the end.
const char *fake_engine_call(unsigned i);
void fake_engine_reset(void);

#ifdef __cplusplus
}
#endif

#endif
