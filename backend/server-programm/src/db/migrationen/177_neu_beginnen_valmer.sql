-- A data correction of one particular installation, addressed by that
-- installation's fixed row ids. Nothing of it applies to any other database,
-- so nothing is done here; the migration keeps its place in the list.
SELECT 1;
