-- The line's run records: every station's runs with their steps and measurements. Times are
-- milliseconds since 1970 (UTC), as the stations keep them. A station writes through its own login,
-- a member of tarvel_line_station; the login is written with each row and the policies below let a
-- station add rows under its own login only. Reports read through tarvel_line_reader.

CREATE TABLE stations (
    login name PRIMARY KEY DEFAULT current_user,
    number bigint NOT NULL DEFAULT 0,
    seen timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE runs (
    run_id uuid PRIMARY KEY,
    login name NOT NULL DEFAULT current_user REFERENCES stations (login),
    station bigint NOT NULL DEFAULT 0,
    role text NOT NULL,
    position integer,
    operator text NOT NULL DEFAULT '',
    modem bigint NOT NULL,
    hardware text NOT NULL DEFAULT '',
    software text NOT NULL DEFAULT '',
    family text NOT NULL DEFAULT '',
    reference bigint NOT NULL DEFAULT 0,
    started bigint NOT NULL,
    ended bigint NOT NULL,
    outcome text NOT NULL,
    failed_step integer NOT NULL DEFAULT -1,
    failed_step_name text NOT NULL DEFAULT '',
    reason text NOT NULL DEFAULT '',
    server_record boolean NOT NULL DEFAULT false,
    received timestamptz NOT NULL DEFAULT now(),
    UNIQUE (run_id, login)
);
-- The line report (a period), a meter's history, the trace gaps (by role and meter).
CREATE INDEX runs_started ON runs (started);
CREATE INDEX runs_modem ON runs (modem, started);
CREATE INDEX runs_role_modem ON runs (role, modem, outcome);
-- What the line report counts by (the passed runs' cycle time in tenths of a second, and the groupings):
-- with these the planner knows how few the counts are and keeps them in hash tables.
CREATE STATISTICS runs_report_cycle ON (CASE WHEN outcome = 'passed' THEN greatest(ended - started, 0) / 100 END)
    FROM runs;
CREATE STATISTICS runs_report_groups (ndistinct) ON login, role, position, family FROM runs;

CREATE TABLE steps (
    run_id uuid NOT NULL,
    login name NOT NULL DEFAULT current_user,
    seq integer NOT NULL,
    number integer NOT NULL,
    name text NOT NULL DEFAULT '',
    started bigint NOT NULL DEFAULT 0,
    ended bigint NOT NULL DEFAULT 0,
    result text NOT NULL,
    PRIMARY KEY (run_id, seq),
    UNIQUE (run_id, seq, login),
    FOREIGN KEY (run_id, login) REFERENCES runs (run_id, login)
);

CREATE TABLE measurements (
    run_id uuid NOT NULL,
    login name NOT NULL DEFAULT current_user,
    seq integer NOT NULL,
    idx integer NOT NULL,
    name text NOT NULL,
    value text NOT NULL DEFAULT '',
    reference text NOT NULL DEFAULT '',
    delta text NOT NULL DEFAULT '',
    low text NOT NULL DEFAULT '',
    high text NOT NULL DEFAULT '',
    verdict text NOT NULL DEFAULT '',
    PRIMARY KEY (run_id, seq, idx),
    -- The step's login too: one check per measurement that it belongs to a step of the same station.
    FOREIGN KEY (run_id, seq, login) REFERENCES steps (run_id, seq, login)
);

-- Everybody who may read reads everything; a station adds rows under its own login only.
ALTER TABLE stations ENABLE ROW LEVEL SECURITY;
ALTER TABLE runs ENABLE ROW LEVEL SECURITY;
ALTER TABLE steps ENABLE ROW LEVEL SECURITY;
ALTER TABLE measurements ENABLE ROW LEVEL SECURITY;

CREATE POLICY stations_read ON stations FOR SELECT USING (true);
CREATE POLICY stations_own ON stations FOR INSERT TO tarvel_line_station WITH CHECK (login = current_user);
CREATE POLICY stations_own_update ON stations FOR UPDATE TO tarvel_line_station
    USING (login = current_user) WITH CHECK (login = current_user);
CREATE POLICY runs_read ON runs FOR SELECT USING (true);
CREATE POLICY runs_own ON runs FOR INSERT TO tarvel_line_station WITH CHECK (login = current_user);
CREATE POLICY steps_read ON steps FOR SELECT USING (true);
CREATE POLICY steps_own ON steps FOR INSERT TO tarvel_line_station WITH CHECK (login = current_user);
CREATE POLICY measurements_read ON measurements FOR SELECT USING (true);
CREATE POLICY measurements_own ON measurements FOR INSERT TO tarvel_line_station
    WITH CHECK (login = current_user);

GRANT SELECT ON schema_version TO tarvel_line_station, tarvel_line_reader;
GRANT SELECT, INSERT, UPDATE ON stations TO tarvel_line_station;
GRANT SELECT, INSERT ON runs, steps, measurements TO tarvel_line_station;
GRANT SELECT ON stations, runs, steps, measurements TO tarvel_line_reader;
