/*
 * The feature bits of the parsed command line: bit n of settings_low for n
 * below 32, bit n - 32 of settings_high up to 63.  The parser sets them; every
 * other unit reads them with zv_feature() (tavit.h).
 */
#include "tavit.h"

void set_feature_config(command_parameters_t* cmd_ptr, uint16_t offset, uint8_t enable)
{
    if (offset < 32) {
        if (enable)
            cmd_ptr->settings_low |= (uint32_t)1u << offset;
        else
            cmd_ptr->settings_low &= ~((uint32_t)1u << offset);
    } else if (offset < 64) {
        if (enable)
            cmd_ptr->settings_high |= (uint32_t)1u << (offset - 32);
        else
            cmd_ptr->settings_high &= ~((uint32_t)1u << (offset - 32));
    } else {
        zv_printf("no this setting(%d, %x).\n", (int)offset, (unsigned int)enable);
    }
}

uint8_t get_feature_configure(command_parameters_t* cmd_ptr, uint16_t offset)
{
    if (offset < 32)
        return (cmd_ptr->settings_low >> offset) & 1u;
    if (offset < 64)
        return (cmd_ptr->settings_high >> (offset - 32)) & 1u;
    zv_printf("no this setting(%d).\n", (int)offset);
    return 0;
}
