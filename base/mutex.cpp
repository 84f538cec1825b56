/*
 * mutex.cpp - locks: the process-local kind of qd_mutex.
 */
#include "qd_base.h"

#include <pthread.h>

int mutex_init_local(qd_mutex *m, int recursive)
{
    pthread_mutexattr_t attr;
    m->kind = QD_MUTEX_LOCAL;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, recursive == 1 ? PTHREAD_MUTEX_RECURSIVE
                                                    : PTHREAD_MUTEX_ERRORCHECK);
    int rc = pthread_mutex_init(&m->u.local, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}
