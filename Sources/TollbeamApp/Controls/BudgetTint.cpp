/*
 * Turns today's spend and the daily budget into one of three ink colours, by their ratio.
 */
#include "Controls/BudgetTint.hpp"

#include "Model/AppModel.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

QColor budgetTint(double todayTotal, double dailyBudget) {
    // Written as a negation so that a NaN budget lands here too.
    if (!(dailyBudget > 0)) return Ink::secondary();
    const double ratio = todayTotal / dailyBudget;
    if (ratio >= 1) return Ink::over();
    if (ratio >= 0.8) return Ink::warn();
    return Ink::secondary();
}

QColor budgetTint(const AppModel& model) { return budgetTint(model.todayTotal(), model.dailyBudget()); }

}  // namespace Tollbeam
