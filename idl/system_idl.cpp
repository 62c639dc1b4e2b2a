// Compiles every generated interface header once, so that a declaration the
// compiler rejects shows up where the IDL files are built.
#include "corvale.h"
#include "distconfig.h"
#include "harbek.h"
#include "ostlin.h"
#include "ostrig.h"
#include "tandrel.h"
#include "webpal.h"
#include "zylsvcpublisher.h"
#include "zyldistservice.h"
