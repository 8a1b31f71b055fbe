// Everything of the bus in one include.
#pragma once

#include "bus/callable.hpp"
#include "bus/caller.hpp"
#include "bus/codec.hpp"
#include "bus/error.hpp"
#include "bus/publisher.hpp"
#include "bus/query.hpp"
#include "bus/queryable.hpp"
#include "bus/session.hpp"
#include "bus/subscriber.hpp"
