/* File, directory, archive, checksum, command and identity helpers of the certificate library.
 * Every text or path returned is newly allocated with malloc and freed by the caller. */
#ifndef CERTKIT_FILES_H
#define CERTKIT_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CERTKIT_API
#define CERTKIT_API __attribute__((visibility("default")))
#endif

/* Directories and files */
/* Makes every missing component of the absolute path with mode. 0; 1 with errno EINVAL for a relative
 * path; -1 when a component cannot be made or exists as a non-directory. */
CERTKIT_API int mkdirp(const char *path, mode_t mode);
/* Makes the parent directory of a file path (mode 0755) unless it is a directory already. */
CERTKIT_API int chkdirp(const char *path);
CERTKIT_API int fs_mkdir(const char *path);
CERTKIT_API int fs_mkdir_path(const char *path);
CERTKIT_API int dir_exist(const char *path);
/* -1 when the path cannot be examined, 0 for a directory, 1 for anything else. */
CERTKIT_API int f_is_dir(const char *path);
CERTKIT_API int file_exist(const char *path);
CERTKIT_API size_t get_file_length(const char *path);
CERTKIT_API char *f_dirname(const char *path);
CERTKIT_API char *get_base_path(const char *path);
CERTKIT_API char *get_file_from_path(const char *path);
CERTKIT_API char *strdup_wo_new_line(const char *text);
/* Joins the components with "/", the list ended by NULL. NULL when first is NULL. */
CERTKIT_API char *join_path(const char *first, ...);
CERTKIT_API char *get_file(const char *dir, const char *pattern);
CERTKIT_API int remove_file(const char *path);
CERTKIT_API int move_file(const char *from, const char *to);
/* Removes the directory with its content, without following symbolic links. 0 or -1. */
CERTKIT_API int remove_dir(const char *path);
/* Copies from into the existing file to, from its start, without truncating it. 0 or -1. */
CERTKIT_API int copy_file(const char *from, const char *to);
CERTKIT_API int write_file(const char *path, const void *data, size_t len);
/* Mounts an ext4 source at the mount point (made when missing), then gives the mount point mode 0770
 * and owner 65534. A busy device counts as mounted. */
CERTKIT_API int fs_mount(const char *source, const char *mountpoint);
CERTKIT_API int fs_umount(const char *mountpoint);

/* Text and time */
CERTKIT_API size_t strlcpy(char *dst, const char *src, size_t size);
CERTKIT_API int pf_vasprintf(char **out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
CERTKIT_API int convert_byte_to_char(const unsigned char *bytes, size_t count, char *out, size_t cap);
CERTKIT_API uint64_t gettime_ms(void);

/* Checksums */
CERTKIT_API int cal_md5sum(const char *path, unsigned char out[16]);
/* MD5 of the bytes as 32 lower-case hex digits, newly allocated, also stored in *out (may be NULL). */
CERTKIT_API char *cal_md5sum_memory(const void *data, size_t len, char **out);
CERTKIT_API int calc_md5_checksum_folder(const char *dir, unsigned char out[16]);

/* Archives. Extraction refuses entries with absolute names, ".." components or symbolic links, archives
 * over the bounds of safezip, and entries whose data does not match their CRC or stated size. */
CERTKIT_API int unzip(const char *archive, const char *dest);
/* unzip, then the system's sync. 0, or -1: no other extractor is tried. */
CERTKIT_API int unzip_pkg_file(const char *archive, const char *dest);
CERTKIT_API int zip_files(const char *archive, const char *const *files, int count);
CERTKIT_API int zip_folder(const char *archive, const char *dir);
CERTKIT_API int libzip_add_file(const char *archive, const char *file);

/* Commands. exec_cmd and exec_cmd2 run a whole command line through the shell: never build it from
 * outside input. */
CERTKIT_API int exec_cmd(const char *cmdline);
CERTKIT_API int exec_cmd2(const char *cmdline, char *buf, size_t *len);
CERTKIT_API int is_cmd_runnable(const char *name);
/* Runs argv[0] with the argument list, without a shell, output discarded; the wait status or -1. */
CERTKIT_API int certkit_run(const char *const argv[]);

/* Identity */
CERTKIT_API char *get_mac(const char *ifname);
CERTKIT_API char *get_encryption_key(const char *label);

/* Certificates carried as text */
typedef struct x509cert {
    char *pem;
    size_t len;
    struct x509cert *next;
} x509cert;

CERTKIT_API int x509cert_parse_sid_from_cert(const char *pem, size_t len, unsigned char **out, size_t *outlen);
CERTKIT_API int x509cert_parse_payload(const char *b64, size_t len, x509cert **chain);
CERTKIT_API int x509cert_parse_sid_from_payload(const char *b64, size_t len, unsigned char **out, size_t *outlen);
CERTKIT_API void x509cert_free_certs_chain(x509cert *chain);
CERTKIT_API void x509cert_mem_free(void *p);

#ifdef __cplusplus
}
#endif

#endif
