from pydantic import BaseModel

class AudioTranscript(BaseModel):
    text: str
    start_time: float
    end_time: float
    lang_id: str | None = None
