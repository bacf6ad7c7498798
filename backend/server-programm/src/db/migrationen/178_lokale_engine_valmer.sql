-- A grant of the right engine.lokal to one account of one particular
-- installation, addressed by its fixed id. Nothing of it applies to any other
-- database, so nothing is done here; the migration keeps its place in the list.
SELECT 1;
