// target.cpp - SetupTarget records and the MAC address text of --mac.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/target.h"

SetupTarget *target_new(int kind)
{
    SetupTarget *target =
        static_cast<SetupTarget *>(calloc(1, sizeof(SetupTarget)));
    if (target)
        target->kind = kind;
    return target;
}

void target_free(void *pointer)
{
    SetupTarget *target = static_cast<SetupTarget *>(pointer);
    if (!target)
        return;
    if (target->kind == TARGET_USB)
        free(target->path);
    free(target);
}

int parse_mac_text(const char *text, uint8_t mac[6])
{
    unsigned long value[6];
    // %lx takes blanks, a sign, a 0x prefix and any number of digits; each
    // number but the last is followed by exactly one ':' or '-'.  Anything
    // after the sixth number is ignored.  The numbers are read at full
    // width: read into an unsigned int, 100000042 or -ffffffbe would wrap
    // to 0x42 and name another device.  A negative number reads as a huge
    // unsigned one and fails the range check.
    int converted = sscanf(text, "%lx%*1[:-]%lx%*1[:-]%lx%*1[:-]%lx%*1[:-]%lx%*1[:-]%lx",
                           &value[0], &value[1], &value[2], &value[3],
                           &value[4], &value[5]);
    if (converted < 6)
        return -1;
    for (int i = 0; i < 6; i++) {
        if (value[i] > 255)
            return -1;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(value[i]);
    return 0;
}

const char *usb_node_path(const char *text)
{
    static const char prefix[] = "USB:";
    if (strncmp(text, prefix, sizeof prefix - 1) != 0)
        return text;
    text += sizeof prefix - 1;
    while (*text == ' ' || *text == '\t')
        text++;
    return text;
}

bool mac_is_group(const uint8_t mac[6])
{
    // The least significant bit of the first byte: the I/G bit.
    return (mac[0] & 0x01) != 0;
}

void claims_add(interface_claims *claims, unsigned ifindex)
{
    if (ifindex == 0)
        return;
    uint16_t kept = std::min<uint16_t>(claims->count, CLAIMS_KEPT);
    for (uint16_t i = 0; i < kept; i++) {
        if (claims->ifindex[i] == ifindex)
            return;
    }
    // Past CLAIMS_KEPT the count may count an interface twice; it is a
    // conflict either way.
    if (kept < CLAIMS_KEPT)
        claims->ifindex[kept] = ifindex;
    if (claims->count < UINT16_MAX)
        claims->count++;
}

// The MAC address as "%02x:%02x:..." prints it, into text; without
// printf, whose parsing of its format took more time than the rest of a
// scan line.
void mac_chars(const uint8_t mac[6], char text[18])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 6; i++) {
        text[3 * i] = digits[mac[i] >> 4];
        text[3 * i + 1] = digits[mac[i] & 0x0f];
        text[3 * i + 2] = i < 5 ? ':' : '\0';
    }
}
