/*
 * target.h - the device a request goes to: a network device by its MAC
 * address, or a USB device by its SCSI generic node.
 *
 * A network target may also note where a scan heard it: the interface its
 * answer came in on, or, when its MAC answered on several, all of them (a
 * conflict: something else answers in its name, and nothing credentialed
 * goes to it until the user names the card).
 */
#ifndef QD_APP_TARGET_H
#define QD_APP_TARGET_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TARGET_USB = 0, TARGET_NETWORK = 1 };

/* A target's name as an option (--mac, --device), a batch file's column
 * and a key of the JSON output. */
#define TARGET_MAC_NAME "mac"
#define TARGET_USB_NAME "device"

/* The interfaces a MAC address answered on.  One device sits behind one
 * card; the same MAC answering on two means that something else answers
 * in its name, and then no card is the device's for certain. */
enum { CLAIMS_KEPT = 4 };
typedef struct interface_claims {
    uint16_t count;                 /* distinct interfaces heard */
    unsigned ifindex[CLAIMS_KEPT];  /* the first of them, in arrival order */
} interface_claims;

/* Adds ifindex to claims when it is not there yet.  An answer whose
 * arrival interface is unknown (0) claims nothing: requests with
 * credentials must name their card, and 0 would leave it to routing. */
void claims_add(interface_claims *claims, unsigned ifindex);

/* True for a group address (the multicast bit set, broadcast included):
 * every device, or anyone, may take a datagram sent to it. */
bool mac_is_group(const uint8_t mac[6]);

typedef struct SetupTarget {
    int menu_index;          /* entry of mac_choice showing it; 0 if none */
    int kind;                /* TARGET_USB or TARGET_NETWORK */
    union {
        struct {
            char *path;      /* TARGET_USB: heap copy, owned */
            /* TARGET_USB: the MAC address the node's answer to a scan
             * carried (usb_mac_known), what the unit's label shows */
            uint8_t usb_mac[6];
            bool usb_mac_known;
        };
        struct {
            uint8_t mac[6];  /* TARGET_NETWORK: first byte first */
            /* TARGET_NETWORK: the interface a scan heard it on, where
             * requests to it go (0: not scanned, or an index too big
             * to note - then a discovery finds it again) */
            uint16_t ifindex;
            /* TARGET_NETWORK: where a scan heard it; more than one
             * interface is a conflict (ifindex is then 0) and nothing
             * credentialed goes to it */
            interface_claims claims;
        };
    };
} SetupTarget;

/* A zeroed target of kind, or NULL when memory runs out. */
SetupTarget *target_new(int kind);
/* Releases the path of a USB target, then the record. */
void target_free(void *target);

/* Reads the --mac text: six hexadecimal numbers as %x takes them, joined
 * by single ':' or '-' characters, each at most 255; text after the sixth
 * is ignored.  Returns 0 with mac filled, or -1 (mac untouched). */
int parse_mac_text(const char *text, uint8_t mac[6]);

/* The node path of a USB target as written: text itself, or what follows
 * the scan's own form "USB: " (blanks after the colon skipped), so that a
 * scan's line names its node wherever a node is taken.  Points into text. */
const char *usb_node_path(const char *text);

/* The MAC address as "%02x:%02x:%02x:%02x:%02x:%02x" prints it, into
 * text (NUL-terminated). */
void mac_chars(const uint8_t mac[6], char text[18]);

#ifdef __cplusplus
}

#include <string>

/* mac_chars as a string. */
inline std::string mac_text(const uint8_t mac[6])
{
    char text[18];
    mac_chars(mac, text);
    return text;
}
#endif

#endif /* QD_APP_TARGET_H */
