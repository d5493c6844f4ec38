/* Signed update archives: a ZIP whose "qm7-signature.txt" lists the SHA-512 digest of every
 * payload entry and whose "qm7-signature.p7" holds a detached PKCS#7 signature over that text. */
#ifndef NODEAGENTD_ZIP_VERIFY_H
#define NODEAGENTD_ZIP_VERIFY_H

#include <zip.h>

#include "crypto/nac_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extra check of the signer, in place of the built-in ones: called with its data, the signer's
 * certificate as a one-link DER chain (borrowed for the call) and the address of the error text,
 * which it may set to a text of its own (malloc'd; the verification hands it on). 0 accepts the
 * signer; any other value ends the verification with that result. */
typedef int (*zip_signer_check_fn)(void *data, const certificate_chain_t *signer, char **error);

/* Decides whether the archive at path may be used: the signature over the signature text must
 * lead to a certificate of trust, the signer must be accepted (signer_check, or the built-in
 * signing-permission and unit checks) and every payload entry must match its listed digest;
 * every listed entry must be present. Nothing is extracted.
 * manifest_out (may be NULL): the archive must then hold "manifest.xml", whose content it
 * receives as a NUL-terminated text. error_out (may be NULL): the reason of a refusal.
 * Both texts belong to the caller (free). Returns 0, -4 refused, -2 out of memory, the trust
 * chain's conversion result (-2, -6; no text) or signer_check's result.
 * Safe to call from several threads at once; the file must not change during the call. */
int verify_zip_file(const char *path, const certificate_chain_t *trust, zip_signer_check_fn signer_check,
                    void *signer_check_data, char **manifest_out, char **error_out);

/* The next line of an open archive entry without its line end (LF or CR LF), as a new text, or
 * NULL at the end of the entry or on failure: *error is 0, 1 (read error) or 2 (no line end
 * within max_length characters). *state (NULL on the first call) keeps every byte read so far;
 * the caller frees it with nodeagent_free_buf. A last line without line end is returned as is. */
char *zip_read_string(zip_file_t *file, int max_length, nodeagent_buf_t **state, int *error);

/* A new text describing a libzip error code (with the current errno as its system part). */
char *get_zip_error(int code);

/* The signing-permission text (4 bytes) and signer unit name (10 characters) that the built-in
 * signer check requires; the build configuration sets them. For tests: replaces both (NULL
 * restores the built-in values). Not for use while verifications run. */
void zip_verify_set_signer_policy(const char *permission, const char *unit);

#ifdef __cplusplus
}
#endif

#endif
