// panelapp: the host program of the HMI agent library. Its callbacks print what the vehicle screen
// would show and, as a simulated driver, answer the prompts at once; with external consent the install
// consent is asked for through the DM client and applied when the answer arrives.
#pragma once

#include <json-c/json.h>

#include "panelbridge.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PANELAPP_API __attribute__((visibility("default")))

/* Event types of hmi_callback: 1 accept the download, 2 install now, 3 book a window `value` minutes
 * ahead, 4 cancel, 5 continue after a policy failure. 0, or -1 for an unknown type. */
PANELAPP_API int hmi_callback(int type, int value, int unused, int extra);
/* Asks the server for the install consent of the current campaign (orvix.server-service to the DM
 * client). The send result: 0 sent. */
PANELAPP_API int external_consent_request(void);
/* Sends orvix.external-consent with "accepted" (non-zero) or "rejected". The send result. */
PANELAPP_API int sent_external_consent_response(int accepted);
/* Applies an orvix.external-consent message for the current campaign. */
PANELAPP_API void parse_external_consent(json_object *message);

/* The slot functions of the table get_routine returns. */
PANELAPP_API int qm7ReadyDownload(hmi_pkg_info *info, hmi_download_answer_fn answer);
PANELAPP_API int qm7DownloadProgress(hmi_pkg_info *info, const char *pkg, int percent);
PANELAPP_API int qm7ConfirmUpdate(hmi_pkg_info *info, hmi_install_answer_fn answer);
PANELAPP_API int qm7AppointmentUpdate(hmi_pkg_info *info);
PANELAPP_API int qm7PolicyFailedPrompt(hmi_pkg_info *info, int one, hmi_policyfail_answer_fn answer);
PANELAPP_API int qm7UpdateProgressChanged(hmi_pkg_info *info, const char *pkg, int percent, int comp_percent);
PANELAPP_API int qm7UpdateStatusChanged(hmi_pkg_info *info, const char *pkg, int status);
PANELAPP_API int qm7UpdateSuccess(hmi_pkg_info *info);
PANELAPP_API int qm7UpdateFailed(hmi_pkg_info *info);
PANELAPP_API int qm7HmiSimulator(hmi_agent_config *config);
PANELAPP_API int qm7OnProcessHmiMsg(const char *text);

/* Reads the command line into config (defaults first). -1 to run, otherwise the exit status (-v: 0,
 * -h or a bad option: 1). */
int panelapp_options(int argc, char **argv, hmi_agent_config *config);
/* The campaign id the last prompt named (tests). */
uint32_t panelapp_campaign_id(void);

#ifdef __cplusplus
}
#endif
