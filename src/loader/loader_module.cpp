// The installed plug-in file: the loader's entry exported as clap_entry.
#include "loader/loader_entry.h"

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    {1, 2, 2}, solka::loader::entry_init, solka::loader::entry_deinit, solka::loader::entry_get_factory};
