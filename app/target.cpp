/*
 * target.cpp - SetupTarget records and the MAC address text of --mac.
 */
#include <stdio.h>
#include <stdlib.h>

#include "setup.h"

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
    unsigned value[6];
    /* %x takes blanks, a sign, a 0x prefix and any number of digits; each
     * number but the last is followed by exactly one ':' or '-'.  Anything
     * after the sixth number is ignored.  A negative number reads as a huge
     * unsigned one and fails the range check. */
    int converted = sscanf(text, "%x%*1[:-]%x%*1[:-]%x%*1[:-]%x%*1[:-]%x%*1[:-]%x",
                           &value[0], &value[1], &value[2], &value[3],
                           &value[4], &value[5]);
    if (converted < 6)
        return -1;
    for (int i = 0; i < 6; i++) {
        if (value[i] > 255)
            return -1;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = (uint8_t)value[i];
    return 0;
}
