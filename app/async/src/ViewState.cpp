// Home of the moc output for the signals shared by every ViewState.
#include "app/async/ViewState.h"
