// What the finalizer of the data logger needs to know of it.
#pragma once
#include "module/defs.h"

namespace vz {

// Whether `self` is a data logger that the process forked from made: its thread, queue, locks and file
// are that process's, and nothing here touches them.
bool logger_inherited(Self self);

// Whether `self` is a data logger of this process whose close has not run to its end (never called, or
// stopped part-way): its rows may still be waiting for the file.
bool logger_open(Self self);

// While the interpreter finalizes: closes the file of a data logger of this process, whose rows the exit
// has written, so that nothing is left for the file's own finalizer to report or write.
void close_logger_file_at_end(Self self);

}  // namespace vz
