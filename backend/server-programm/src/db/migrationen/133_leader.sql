-- From 131 on, migrations only add: CREATE, ADD COLUMN, INSERT OR IGNORE and
-- back-fills of columns they add themselves. They never drop, rename or change
-- existing data, so that an older program version can keep running on the same
-- database. The only exceptions are table rebuilds that copy every row and a
-- few data corrections named as such.

-- Lease of background work: only the server holding the lease runs background
-- jobs. besitzer is the process id, a hyphen and four random characters.
CREATE TABLE IF NOT EXISTS leader (
    name TEXT PRIMARY KEY,
    besitzer TEXT NOT NULL,
    bis TEXT NOT NULL
);
