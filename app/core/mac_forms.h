/*
 * mac_forms.h - the ways people write a MAC address that scripts, batch
 * files and playbooks may use: colons or hyphens as the tool prints them,
 * and the two forms printed on device labels and by network switches.
 *
 * --mac with the nine device options keeps its own lenient reading
 * (parse_mac_text in target.h); this reading is strict and takes only the
 * whole text.
 */
#ifndef QD_APP_MAC_FORMS_H
#define QD_APP_MAC_FORMS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one of:
 *   six hexadecimal numbers of one or two digits, joined by ':' or by
 *     '-', the same all through (02:00:00:42:00:01, 2-0-0-42-0-1);
 *   twelve hexadecimal digits (020000420001), as labels print it;
 *   three groups of four hexadecimal digits joined by '.'
 *     (0200.0042.0001), as switches print it.
 * Either case; nothing before, between or after (no blanks, sign, "0x").
 * Returns true with mac filled (first byte first), or false with mac
 * untouched. */
bool parse_mac_forms(const char *text, uint8_t mac[6]);

/* The accepted forms, for an error message:
 * "such as 02:00:00:42:00:01, 02-00-00-42-00-01, 020000420001 or
 * 0200.0042.0001". */
extern const char MAC_FORMS_EXAMPLES[];

#ifdef __cplusplus
}
#endif

#endif /* QD_APP_MAC_FORMS_H */
