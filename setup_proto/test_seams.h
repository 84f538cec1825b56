/*
 * test_seams.h - what the tests of libqd_setup_proto may change and the
 * tool never does.  Not installed, not part of the library's manual
 * (qd_setup_proto.h); only the library itself and its tests include it.
 */
#ifndef QD_SETUP_PROTO_TEST_SEAMS_H
#define QD_SETUP_PROTO_TEST_SEAMS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every path scan_usb_devices forms - the three sources and the /dev
 * paths it returns - is prefixed with root (e.g. a fixture directory
 * holding sys/, proc/ and dev/).  NULL or "" restores the real root.  The
 * text is copied. */
void qd_setup_proto_set_usb_root(const char *root);

#ifdef __cplusplus
}
#endif

#endif /* QD_SETUP_PROTO_TEST_SEAMS_H */
