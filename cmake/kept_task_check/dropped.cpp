/*
 * Drops the task its coroutine returns, where kept.cpp stores it.
 */
#include <QCoro/QCoroTask>

QCoro::Task<> work()
{
    co_return;
}

int main()
{
    work();
    return 0;
}
