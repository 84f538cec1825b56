/*
 * families.h - the device families: their names, MAC address ranges and
 * the super user login and password each has out of the box.
 *
 * One table for every front end: the window's device information window
 * shows it, and the command line takes a device's factory password from
 * it when the user asks for that (--factory-pw).
 */
#ifndef QD_APP_FAMILIES_H
#define QD_APP_FAMILIES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct device_family {
    const char *name;       /* as the information window shows it */
    const char *range;      /* "FE:00:00:42:xx:xx" */
    const char *password;   /* the factory password */
    uint8_t type_byte;      /* the fourth MAC byte of the family */
} device_family;

/* The families in the information window's order. */
extern const device_family device_families[];
extern const size_t device_family_count;

/* Every family's login out of the box. */
extern const char factory_login[];

/* The factory passwords a device may have, best guess first, into
 * out[0..max-1]; returns how many (0: none known).  A type the device
 * reported that names a family (case ignored) gives that family's
 * password alone; otherwise every family whose type byte is the MAC's
 * fourth byte, in table order (two for 0x45: KX-8 and kx-16 share it).
 * Passwords that repeat are given once. */
int factory_passwords(const char *type, const uint8_t mac[6],
                      const char **out, int max);

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_FAMILIES_H */
