-- Tables of the daemon's database (/var/lib/orveld/orveld.db).
-- Booleans are stored as 1 and 0; timestamps as UTC text "YYYY-MM-DD HH:MM:SS".

-- One row per workload class; at most one row is active.
CREATE TABLE class_profile (
  class        TEXT    NOT NULL DEFAULT '',
  profile_type TEXT    NOT NULL DEFAULT '',
  active       BOOLEAN NOT NULL DEFAULT 0
);
CREATE INDEX class_profile_class ON class_profile (class);

-- Applications of each workload class; deletable marks user-defined classes.
CREATE TABLE class_apps (
  class          TEXT    NOT NULL DEFAULT '',
  apps           TEXT    NOT NULL DEFAULT '',
  resource_limit TEXT    NOT NULL DEFAULT '',
  deletable      BOOLEAN NOT NULL DEFAULT 0
);
CREATE INDEX class_apps_class ON class_apps (class);

-- The group each setting name belongs to.
CREATE TABLE tuned_item (
  id       INTEGER PRIMARY KEY,
  property TEXT NOT NULL DEFAULT '',
  item     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX tuned_item_property ON tuned_item (property);

-- Tuning rules run after an analysis; monitor is "module.purpose".
CREATE TABLE rule_tuned (
  id              INTEGER PRIMARY KEY,
  name            TEXT NOT NULL DEFAULT '',
  class           TEXT NOT NULL DEFAULT '',
  expression      TEXT NOT NULL DEFAULT '',
  action          TEXT NOT NULL DEFAULT '',
  opposite_action TEXT NOT NULL DEFAULT '',
  monitor         TEXT NOT NULL DEFAULT '',
  field           TEXT NOT NULL DEFAULT ''
);
CREATE INDEX rule_tuned_class ON rule_tuned (class);

-- Templates of one data collection; metrics may hold {key} placeholders.
CREATE TABLE collection (
  id      INTEGER PRIMARY KEY,
  name    TEXT NOT NULL DEFAULT '',
  module  TEXT NOT NULL DEFAULT '',
  purpose TEXT NOT NULL DEFAULT '',
  metrics TEXT NOT NULL DEFAULT ''
);

-- One row per profile activation that made a backup.
CREATE TABLE profile_log (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  profile_id  TEXT NOT NULL DEFAULT '',
  context     TEXT NOT NULL DEFAULT '',
  backup_path TEXT NOT NULL DEFAULT '',
  timestamp   TEXT NOT NULL DEFAULT ''
);

-- Rows the scheduler loads when it is created.
CREATE TABLE schedule (
  id       INTEGER PRIMARY KEY,
  type     TEXT NOT NULL DEFAULT '',
  strategy TEXT NOT NULL DEFAULT ''
);
