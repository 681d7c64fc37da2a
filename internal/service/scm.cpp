/*
 * Defines the error values that scm.h declares extern, so all users share the same objects.
 */
#include "internal/service/scm.h"

namespace brelmoth::service {

const rt::Error ErrScmUnavailable("the service control manager is not available on this system");
const rt::Error ErrServiceDoesNotExist(
    "the specified service does not exist as an installed service");

}  // namespace brelmoth::service
