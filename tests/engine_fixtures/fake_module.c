/* A stand-in module for the engine's loader tests. What its entry point does
 * is steered by environment variables, so one library serves every case:
 *   FAKE_MODULE_CODE    the code the entry point answers (default 0);
 *   FAKE_MODULE_MESSAGE a message it leaves in the error slot, from the host
 *                       heap, as a module may.
 * On success it registers fake_answer() (always 42) and the collation
 * fake_reverse, whose compare and destructor are this library's code, so
 * the host must not unload it before the destructor has run. */
#include <stdlib.h>
#include <string.h>

#include "host/tabulon3_host.h"

static const HostRoutines *api;

static void fakeAnswer(HostContext *pCtx, int nArg, HostValue **apArg) {
  (void)nArg;
  (void)apArg;
  api->set_int_result(pCtx, 42);
}

static int fakeReverseCompare(void *pArg, int nLeft, const void *pLeft, int nRight,
                              const void *pRight) {
  int n = nLeft < nRight ? nLeft : nRight;
  int c = memcmp(pLeft, pRight, (size_t)n);
  (void)pArg;
  if (c == 0) c = nLeft - nRight;
  return c < 0 ? 1 : c > 0 ? -1 : 0;
}

static void fakeReverseDestroy(void *p) { api->mem_free(p); }

__attribute__((visibility("default"))) int tabulon3_icu_init(HostConnection *pConn,
                                                             char **pzErrMsg,
                                                             const HostRoutines *pApi) {
  const char *zCode = getenv("FAKE_MODULE_CODE");
  const char *zMessage = getenv("FAKE_MODULE_MESSAGE");
  int rc;
  void *pContext;
  api = pApi;
  if (zMessage) {
    size_t n = strlen(zMessage) + 1;
    char *z = (char *)api->mem_resize(0, (int)n);
    if (z) memcpy(z, zMessage, n);
    *pzErrMsg = z;
  }
  if (zCode && atoi(zCode) != 0) return atoi(zCode);
  rc = api->register_function(pConn, "fake_answer", 0, ENC_UTF8, 0, fakeAnswer, 0, 0);
  if (rc) return rc;
  pContext = api->mem_resize(0, 16);
  rc = api->register_collation(pConn, "fake_reverse", ENC_UTF16, pContext, fakeReverseCompare,
                               fakeReverseDestroy);
  if (rc) api->mem_free(pContext);
  return rc;
}
