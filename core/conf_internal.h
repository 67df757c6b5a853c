// Shared between the configuration store's source files; not an interface.
#pragma once
#include <cstddef>
#include <mutex>

#include "core/conf.h"
#include "core/waitset.h"

struct store_ops;

extern ios_lazy_lock conf_lock;
size_t conf_capacity(const conf_item& it);
bool conf_is_default(const conf_item& it);
store_ops* conf_store();
