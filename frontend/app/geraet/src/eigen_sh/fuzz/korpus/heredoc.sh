cat <<EOF <<-X
$a
EOF
	b
	X
cat <<'E'
$x
E
