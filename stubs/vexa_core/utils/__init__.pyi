from vexa_core.schema.utils.analyzer import RunAnalyzer as RunAnalyzer
from vexa_core.schema.utils.analyzer import ArgUsages as ArgUsages
from vexa_core.schema.utils.analyzer import MethodSignature as MethodSignature
from vexa_core.schema.utils.analyzer import ParameterInfo as ParameterInfo
from vexa_core.schema.utils.analyzer import ParameterKind as ParameterKind
from vexa_core.schema.utils.analyzer import RunArgumentUsageType as RunArgumentUsageType
from vexa_core.schema.utils.analyzer import RunProfile as RunProfile
from vexa_core.schema.utils.analyzer import analyze_method as analyze_method
from vexa_core.utils.binary_handler_factory import binary_handler_factory as binary_handler_factory
from vexa_core.utils.binary_handler_factory import BinaryHandlingStrategy as BinaryHandlingStrategy
from vexa_core.utils.chunk_metadata_merger import ChunkMetadataMerger as ChunkMetadataMerger
from vexa_core.concurrency import asyncify as asyncify
from vexa_core.concurrency import get_default_portal as get_default_portal
from vexa_core.concurrency import syncify as syncify
from vexa_core.utils.event_formatter import format_chunk_for_logging as format_chunk_for_logging
from vexa_core.utils.event_formatter import format_chunk_message as format_chunk_message
from vexa_core.utils.google_sheets import load_gsheets as load_gsheets
from vexa_core.utils.imports import check_optional_packages as check_optional_packages
from vexa_core.utils.imports import deprecated as deprecated
from vexa_core.logging import LoggerManager as LoggerManager
from vexa_core.utils.merger_method import MergerMethod as MergerMethod
from vexa_core.utils.mergers import concatenate as concatenate
from vexa_core.utils.mergers import merge_overlapping_strings as merge_overlapping_strings
from vexa_core.utils.mergers import pick_first as pick_first
from vexa_core.utils.mergers import pick_last as pick_last
from vexa_core.utils.repr import get_value_repr as get_value_repr
from vexa_core.retry import retry as retry
from vexa_core.retry import RetryConfig as RetryConfig
from vexa_core.utils.similarity import cosine as cosine
from vexa_core.utils.validation import is_valid_url as is_valid_url
from vexa_core.utils.validation import validate_enum as validate_enum
from vexa_core.utils.validation import validate_string_enum as validate_string_enum

__all__ = ['ArgUsages', 'BinaryHandlingStrategy', 'ChunkMetadataMerger', 'LoggerManager', 'MethodSignature', 'MergerMethod', 'ParameterInfo', 'ParameterKind', 'RetryConfig', 'RunAnalyzer', 'RunArgumentUsageType', 'RunProfile', 'analyze_method', 'asyncify', 'binary_handler_factory', 'check_optional_packages', 'concatenate', 'cosine', 'deprecated', 'format_chunk_for_logging', 'format_chunk_message', 'get_default_portal', 'get_value_repr', 'load_gsheets', 'merge_overlapping_strings', 'pick_first', 'pick_last', 'retry', 'syncify', 'is_valid_url', 'validate_enum', 'validate_string_enum']


