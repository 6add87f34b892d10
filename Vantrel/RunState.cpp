// The driver's state: what one provisioning run holds, and what the driver keeps between runs.
#include "Vantrel.h"

ProvisioningState State;
