-- SHA-256 per plugin file taken at install or update; a file that differs at
-- load time locks the plugin with the message in sperre.
ALTER TABLE plugins ADD COLUMN dateisummen TEXT;
ALTER TABLE plugins ADD COLUMN sperre TEXT;
