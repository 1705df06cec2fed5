# The records are gspread's `get_all_records()`: numeric cells come back as numbers.
def load_gsheets(
    client_email: str, private_key: str, sheet_id: str, worksheet_id: str
) -> list[dict[str, str | int | float]]: ...
