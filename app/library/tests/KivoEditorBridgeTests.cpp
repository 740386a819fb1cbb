#include "app/library/KivoEditorBridge.h"
