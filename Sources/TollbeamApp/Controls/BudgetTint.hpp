#pragma once
// The colour of today's spend against the daily budget, shared by the island's
// header and the Spend screen. Only the daily budget counts.
#include <QColor>

namespace Tollbeam {

class AppModel;

// Secondary without a daily budget (0 or less); over at 100 % or more, warn from
// 80 %, else secondary.
QColor budgetTint(double todayTotal, double dailyBudget);
QColor budgetTint(const AppModel& model);

}  // namespace Tollbeam
