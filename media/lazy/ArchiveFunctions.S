/* Every libarchive function the program calls (update archives, UpdatePackage.cpp), bound at its */
/* first call: see LazyTrampolines.h. A call to a function missing here fails the link, as every binary */
/* that calls libarchive is linked with --no-undefined: add it to the list. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(archive, KIVO_SONAME_archive, "update library")

KIVO_LAZY_FUNCTION(archive, archive_entry_filetype)
KIVO_LAZY_FUNCTION(archive, archive_entry_hardlink)
KIVO_LAZY_FUNCTION(archive, archive_entry_pathname)
KIVO_LAZY_FUNCTION(archive, archive_entry_set_pathname)
KIVO_LAZY_FUNCTION(archive, archive_entry_size)
KIVO_LAZY_FUNCTION(archive, archive_entry_symlink)
KIVO_LAZY_FUNCTION(archive, archive_read_data_block)
KIVO_LAZY_FUNCTION(archive, archive_read_free)
KIVO_LAZY_FUNCTION(archive, archive_read_new)
KIVO_LAZY_FUNCTION(archive, archive_read_next_header)
KIVO_LAZY_FUNCTION(archive, archive_read_open_filename)
KIVO_LAZY_FUNCTION(archive, archive_read_support_filter_gzip)
KIVO_LAZY_FUNCTION(archive, archive_read_support_filter_xz)
KIVO_LAZY_FUNCTION(archive, archive_read_support_format_tar)
KIVO_LAZY_FUNCTION(archive, archive_write_close)
KIVO_LAZY_FUNCTION(archive, archive_write_data_block)
KIVO_LAZY_FUNCTION(archive, archive_write_disk_new)
KIVO_LAZY_FUNCTION(archive, archive_write_disk_set_options)
KIVO_LAZY_FUNCTION(archive, archive_write_finish_entry)
KIVO_LAZY_FUNCTION(archive, archive_write_free)
KIVO_LAZY_FUNCTION(archive, archive_write_header)

/* Called by media/lazy/tests only: the one call that shows the list reaches the library. */
KIVO_LAZY_FUNCTION(archive, archive_version_string)

KIVO_LAZY_END
