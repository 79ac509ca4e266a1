#include "cron/CronJob.h"

namespace Vexaro {

CronJob::~CronJob() = default;

}  // namespace Vexaro
