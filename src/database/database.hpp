// Every operation on a project's "project.db", for callers that use several groups.
#pragma once

#include "database/clips.hpp"
#include "database/connection.hpp"
#include "database/exports.hpp"
#include "database/markers.hpp"
#include "database/masters.hpp"
#include "database/migrations.hpp"
#include "database/projects.hpp"
#include "database/segments.hpp"
